// What the accelerator knows of an expression, found in one pass over its syntax tree (XPathSyntax.h) and
// kept beside it, each node's note at the node's number: which steps and predicates its own evaluator
// (Evaluator.h) decides and in which form, and which expressions do not depend on the context node, so that
// libxml2 evaluates them once per selection. The evaluator, FastPath and the filter from below read the
// tree through these notes. Private to xml/.
#pragma once

#include "xml/select/Bindings.h"
#include "xml/select/QuietErrors.h"
#include "xml/select/XPathSyntax.h"

#include <libxml/tree.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace xml::select {

enum class Op : std::uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

// A value the evaluator compares with or tests: a literal's text, or what libxml2 gave an expression that
// does not depend on the context node.
struct Value {
    enum class Kind : std::uint8_t { None, Text, Number, Truth };
    Kind kind = Kind::None;
    std::string text;
    double number = 0;
    bool truth = false;
};

// A step as the element index and the evaluator take it: its node test resolved through the bindings.
struct StepNote {
    // What the element index finds for the step where it follows "//" at the start of an expression.
    enum class Index : std::uint8_t {
        Name,                   // an element name test on the child axis (a QName, not "*" or "prefix:*")
        Comment,                // comment() on the child axis
        ProcessingInstruction,  // processing-instruction() on the child axis, with or without a target
        AnyElement,             // "*" on the child axis
        Attribute,              // a name, "*" or "prefix:*" on the attribute axis ("@name", "attribute::*")
        Other,                  // any other axis or node test
    };
    Index index = Index::Other;
    bool ignoresPosition = true;  // every predicate boolean or node-set valued, without position() or last()

    // The evaluator takes the step: a child, attribute, self, parent, ancestor or ancestor-or-self step,
    // its test one that axis gives nodes to, its prefix bound. Its predicates have notes of their own.
    bool served = false;
    NodeTest::Kind test = NodeTest::Kind::Name;  // the step's own
    bool hasTarget = false;
    std::string local;                 // Name: the local name; ProcessingInstruction: the target when given
    const std::string* uri = nullptr;  // Name: a prefix was written and binds this; AnyInPrefix: always
};

// An expression as the evaluator decides it where it stands in a predicate.
struct ExprNote {
    enum class Form : std::uint8_t {
        Other,       // libxml2's alone
        Once,        // the same for every context node: libxml2 evaluates it once per selection (`value`)
        Literal,     // a text (`value`)
        Path,        // a relative path of steps the evaluator takes: true when it selects a node
        Count,       // count() of such a path (parts[0])
        Last,        // last(), a position where it is a step's predicate
        Or,          // parts: the operands of the whole chain, conditions, cheapest first
        And,         //
        Not,         // parts[0], a condition
        Boolean,     // boolean(): parts[0], a condition
        Group,       // parts[0]
        Compare,     // parts[0] a Path or Count, parts[1] a Literal or Once; `op` as from parts[0] to parts[1]
        Contains,    // parts: haystack and needle, each a Literal, a Once or a Path in document order
        StartsWith,  //
    };
    Form form = Form::Other;
    Op op = Op::Equal;
    bool eachNodeOnce = true;     // Path, Compare: no step goes up from more than one node (as "b/.." does)
    bool inDocumentOrder = true;  // Path: each node once, and no ancestor steps
    int cost = 0;                 // as a condition: the steps it walks, what it costs to test
    std::vector<const Expr*> parts;
    // Compare, read for every node it is tested on: the path walked (parts[0] or the path it counts),
    // whether its nodes are counted, and the value compared with (parts[1]'s).
    const Expr* walked = nullptr;
    bool counts = false;
    const Value* against = nullptr;
    Value value;             // Literal; Once, after prepare()
    bool evaluated = false;  // Once: libxml2 evaluated it (`value` of no kind where that failed)
};

class Annotation {
public:
    // The one pass over the tree; `bindings` resolve the prefixes of its name tests.
    Annotation(const Syntax& syntax, const Bindings* bindings);
    Annotation(const Annotation&) = delete;
    Annotation& operator=(const Annotation&) = delete;

    const ExprNote& of(const Expr& expr) const { return m_exprs[expr.id]; }
    const StepNote& of(const Step& step) const { return m_steps[step.id]; }
    // The notes by number, for loops over many nodes (Evaluator.h).
    const ExprNote* exprNotes() const { return m_exprs.data(); }
    const StepNote* stepNotes() const { return m_steps.data(); }

    // How a predicate is used: as a condition, or as a step's predicate in FastPath, where a number and
    // last() are positions.
    enum class Use { Condition, Filter };
    // Makes the predicate ready for the evaluator on this document: libxml2 evaluates each expression of
    // the Once form in it, once per selection. False when the evaluator cannot decide it: a form it does
    // not know, or a value that does not fit where it stands (a number as a condition), or a failure
    // (an unbound variable), which libxml2 then reports.
    bool prepare(const Expr& predicate, Use use, _xmlDoc* doc);

    // The expression a condition stands for: groups and boolean() around it decide nothing.
    const Expr& condition(const Expr& expr) const;

private:
    void annotate(const Expr& expr);
    void annotate(const Step& step);
    ExprNote::Form form(const Expr& expr, ExprNote& note);
    ExprNote::Form function(const Expr& expr, ExprNote& note);
    ExprNote::Form comparison(const Expr& expr, ExprNote& note);
    ExprNote::Form relativePath(const Expr& expr, ExprNote& note);
    void gather(const Expr& expr, Expr::Kind kind, std::vector<const Expr*>& parts);
    bool conditionAt(const Expr& expr) const;
    const Expr& inGroups(const Expr& expr) const;
    int pathCost(const Expr& path) const;
    bool preparePath(const Expr& path, _xmlDoc* doc);
    bool evaluateOnce(const Expr& expr, ExprNote& note, _xmlDoc* doc);

    const Bindings* m_bindings;
    std::vector<ExprNote> m_exprs;
    std::vector<StepNote> m_steps;
    QuietContext m_context;  // for the Once expressions, made on first use
};

// Whether the node passes the step's test on its axis, as libxml2 tests it.
inline bool matches(const StepNote& test, const xmlNode* node, Axis axis)
{
    auto inNamespace = [&](const std::string& uri) {
        return node->ns && node->ns->href && uri == reinterpret_cast<const char*>(node->ns->href);
    };
    switch (test.test) {
    case NodeTest::Kind::Name:
        if (axis == Axis::Attribute) {
            if (node->type != XML_ATTRIBUTE_NODE ||
                std::strcmp(reinterpret_cast<const char*>(node->name), test.local.c_str()) != 0)
                return false;
            // Without a prefix the name test takes attributes in no namespace or without a prefix.
            return test.uri ? inNamespace(*test.uri) : !node->ns || !node->ns->prefix;
        }
        if (node->type != XML_ELEMENT_NODE ||
            std::strcmp(reinterpret_cast<const char*>(node->name), test.local.c_str()) != 0)
            return false;
        return test.uri ? inNamespace(*test.uri) : !node->ns;
    case NodeTest::Kind::Any: return node->type == (axis == Axis::Attribute ? XML_ATTRIBUTE_NODE : XML_ELEMENT_NODE);
    case NodeTest::Kind::AnyInPrefix:
        return node->type == (axis == Axis::Attribute ? XML_ATTRIBUTE_NODE : XML_ELEMENT_NODE) &&
               inNamespace(*test.uri);
    case NodeTest::Kind::Text: return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
    case NodeTest::Kind::Node:
        switch (node->type) {
        case XML_DOCUMENT_NODE:
        case XML_HTML_DOCUMENT_NODE:
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
        case XML_PI_NODE:
        case XML_COMMENT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_TEXT_NODE: return true;
        default: return false;
        }
    case NodeTest::Kind::Comment: return node->type == XML_COMMENT_NODE;
    case NodeTest::Kind::ProcessingInstruction:
        return node->type == XML_PI_NODE &&
               (!test.hasTarget || std::strcmp(reinterpret_cast<const char*>(node->name), test.local.c_str()) == 0);
    }
    return false;
}

// Whether the document has no document type: with one, entity references can stand in the string values,
// which the evaluator does not expand.
bool withoutDocumentType(_xmlDoc* doc);

}  // namespace xml::select
