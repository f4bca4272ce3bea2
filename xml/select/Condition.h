// The predicates and paths the accelerator evaluates itself, as a model compiled from the syntax tree
// (Compiler.h) and read by the evaluator (Evaluator.h) and the filter from below (FromBelow.h).
// Private to xml/.
#pragma once

#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

namespace xml::select {

struct CompiledNodeTest {
    enum class Kind { Name, AnyName, AnyInNamespace, Text, Node, Comment, Instruction };
    Kind kind = Kind::Name;
    std::string local;  // Name: the local name; Instruction: the target when given
    bool hasTarget = false;
    const std::string* uri = nullptr;  // Name: a prefix was written and binds this; AnyInNamespace: always
};

enum class CompiledAxis { Child, Attribute, Self, Parent, Ancestor, AncestorOrSelf, Descendant /* only in FastPath */ };
enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

struct Condition;
struct Filter;

struct CompiledStep {
    CompiledAxis axis = CompiledAxis::Child;
    CompiledNodeTest test;
    std::vector<Condition> predicates;
    std::vector<Filter> filters;  // a FastPath's steps: predicates and positions in the order written
};

struct CompiledPath {
    std::vector<CompiledStep> steps;
    // Each node comes once: no step goes up from more than one node (as "b/.." does from every b).
    bool eachNodeOnce = true;
    // The nodes come in document order: each node once, and no ancestor steps.
    bool inDocumentOrder = true;
};

struct Value {
    enum class Kind { Path, Text, Number, Count };
    Kind kind = Kind::Text;
    CompiledPath path;  // Path, Count
    std::string text;
    double number = 0;
};

struct Condition {
    enum class Kind { Or, And, Not, Exists, Compare, Contains, StartsWith, Constant };
    Kind kind = Kind::Constant;
    std::vector<Condition> parts;  // Or, And, Not
    CompiledPath path;             // Exists
    Value left;                    // Compare: a Path or Count; Contains, StartsWith: the haystack
    Value right;                   // Compare: a Text or Number; Contains, StartsWith: the needle
    Op op = Op::Equal;
    bool constant = false;
};

// A predicate of a FastPath step: a condition, or the position among the step's nodes of one context.
struct Filter {
    enum class Kind { Condition, Position, Last };
    Kind kind = Kind::Condition;
    Condition condition;
    double position = 0;
};

// Whether the node passes the test on that axis, as libxml2 tests it.
inline bool matches(const CompiledNodeTest& test, const xmlNode* node, CompiledAxis axis)
{
    auto inNamespace = [&](const std::string& uri) {
        return node->ns && node->ns->href && uri == reinterpret_cast<const char*>(node->ns->href);
    };
    switch (test.kind) {
    case CompiledNodeTest::Kind::Name:
        if (axis == CompiledAxis::Attribute) {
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
    case CompiledNodeTest::Kind::AnyName:
        return node->type == (axis == CompiledAxis::Attribute ? XML_ATTRIBUTE_NODE : XML_ELEMENT_NODE);
    case CompiledNodeTest::Kind::AnyInNamespace:
        return node->type == (axis == CompiledAxis::Attribute ? XML_ATTRIBUTE_NODE : XML_ELEMENT_NODE) &&
               inNamespace(*test.uri);
    case CompiledNodeTest::Kind::Text: return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
    case CompiledNodeTest::Kind::Node:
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
    case CompiledNodeTest::Kind::Comment: return node->type == XML_COMMENT_NODE;
    case CompiledNodeTest::Kind::Instruction:
        return node->type == XML_PI_NODE &&
               (!test.hasTarget || std::strcmp(reinterpret_cast<const char*>(node->name), test.local.c_str()) == 0);
    }
    return false;
}

}  // namespace xml::select
