// What libxml2 does for each form, and this file does the same way:
// - A node's string value is xmlNodeGetContent's: the text and CDATA below an element (entity references
//   are excluded with the document type), an attribute's text, the content of a text, comment or
//   processing instruction; the document's is its root element's.
// - path = 'text': some selected node's string value is the text; path != 'text': some node's is not.
// - path = number: some node's string value, read as a number by xmlXPathStringEvalNumber, equals it;
//   path != number: some node's number differs from it or is NaN.
// - path < number (and <=, >, >=): some node's number compares so; a text literal is read as a number.
//   A literal on the left compares the other way round.
// - count(path) compares as a number; = and != with a text literal read it as a number too.
// - contains() and starts-with() take the string value of the path's first node in document order, or
//   "" when it selects none; a needle "" is found in every text.
// Number literals get the value libxml2 gives them, evaluated by libxml2 once.
#include "xml/FastPredicate.h"

#include "xml/ElementIndex.h"
#include "xml/InTwoHalves.h"
#include "xml/Prefetch.h"
#include "xml/XPathTokens.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace xml {

namespace {

using xpath::Tok;
using xpath::Token;

struct Unsupported {};

struct NodeTest {
    enum class Kind { Name, AnyName, Text, Node, Comment, Instruction };
    Kind kind = Kind::Name;
    std::string local;                 // Name: the local name; Instruction: the target when given
    bool hasTarget = false;
    const std::string* uri = nullptr;  // Name: a prefix was written and binds this
};

enum class Axis { Child, Attribute, Self, Parent, Ancestor, AncestorOrSelf, Descendant /* only in FastPath */ };
enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

struct Condition;
struct Filter;

struct Step {
    Axis axis = Axis::Child;
    NodeTest test;
    std::vector<Condition> predicates;
    std::vector<Filter> filters;  // a FastPath's steps: predicates and positions in the order written
};

struct Path {
    std::vector<Step> steps;
    bool inDocumentOrder = true;  // its nodes come in document order (no ancestor steps)
};

struct Value {
    enum class Kind { Path, Text, Number, Count };
    Kind kind = Kind::Text;
    Path path;  // Path, Count
    std::string text;
    double number = 0;
};

struct Condition {
    enum class Kind { Or, And, Not, Exists, Compare, Contains, StartsWith, Constant };
    Kind kind = Kind::Constant;
    std::vector<Condition> parts;  // Or, And, Not
    Path path;                     // Exists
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

bool matches(const NodeTest& test, const xmlNode* node, Axis axis)
{
    switch (test.kind) {
    case NodeTest::Kind::Name:
        if (axis == Axis::Attribute) {
            if (node->type != XML_ATTRIBUTE_NODE || std::strcmp(reinterpret_cast<const char*>(node->name), test.local.c_str()) != 0)
                return false;
            if (!test.uri)
                return !node->ns || !node->ns->prefix;
            return node->ns && node->ns->href && *test.uri == reinterpret_cast<const char*>(node->ns->href);
        }
        if (node->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(node->name), test.local.c_str()) != 0)
            return false;
        if (!test.uri)
            return !node->ns;
        return node->ns && node->ns->href && *test.uri == reinterpret_cast<const char*>(node->ns->href);
    case NodeTest::Kind::AnyName:
        return node->type == (axis == Axis::Attribute ? XML_ATTRIBUTE_NODE : XML_ELEMENT_NODE);
    case NodeTest::Kind::Text: return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
    case NodeTest::Kind::Node:
        switch (node->type) {
        case XML_DOCUMENT_NODE: case XML_HTML_DOCUMENT_NODE: case XML_ELEMENT_NODE: case XML_ATTRIBUTE_NODE:
        case XML_PI_NODE: case XML_COMMENT_NODE: case XML_CDATA_SECTION_NODE: case XML_TEXT_NODE: return true;
        default: return false;
        }
    case NodeTest::Kind::Comment: return node->type == XML_COMMENT_NODE;
    case NodeTest::Kind::Instruction:
        return node->type == XML_PI_NODE &&
               (!test.hasTarget || std::strcmp(reinterpret_cast<const char*>(node->name), test.local.c_str()) == 0);
    }
    return false;
}

// ---- Evaluation ----

class Evaluator {
public:
    bool holds(const Condition& condition, const xmlNode* context)
    {
        switch (condition.kind) {
        case Condition::Kind::Or:
            for (const Condition& part : condition.parts)
                if (holds(part, context))
                    return true;
            return false;
        case Condition::Kind::And:
            for (const Condition& part : condition.parts)
                if (!holds(part, context))
                    return false;
            return true;
        case Condition::Kind::Not: return !holds(condition.parts.front(), context);
        case Condition::Kind::Constant: return condition.constant;
        case Condition::Kind::Exists:
            return visit(condition.path, 0, context, [](const xmlNode*) { return true; });
        case Condition::Kind::Compare: return compare(condition, context);
        case Condition::Kind::Contains:
        case Condition::Kind::StartsWith: {
            // Scratch space of their own: a path's predicates may compare texts again.
            std::string haystackSpace;
            std::string needleSpace;
            const char* haystack = textOf(condition.left, context, haystackSpace);
            const char* needle = textOf(condition.right, context, needleSpace);
            if (condition.kind == Condition::Kind::Contains)
                return std::strstr(haystack, needle) != nullptr;
            return std::strncmp(haystack, needle, std::strlen(needle)) == 0;
        }
        }
        return false;
    }

    // libxml2's way with a path of child and attribute steps: each step from every node the step
    // before it gave, in that order, its predicates and positions applied per context node.
    void collect(const Path& path, std::vector<xmlNodePtr>& nodes)
    {
        std::vector<xmlNodePtr> halves[2];
        for (const Step& step : path.steps) {
            halves[0].clear();
            halves[1].clear();
            inTwoHalves(nodes.size(), [&](std::size_t begin, std::size_t end, int half) {
                collectStep(step, nodes, begin, end, halves[half]);
            });
            nodes.swap(halves[0]);
            nodes.insert(nodes.end(), halves[1].begin(), halves[1].end());
            // Below nested context nodes the same nodes come again: libxml2 keeps the first of them.
            if (step.axis == Axis::Descendant) {
                std::unordered_set<xmlNodePtr> seen;
                std::erase_if(nodes, [&](xmlNodePtr node) { return !seen.insert(node).second; });
            }
        }
    }

    // One step from nodes[begin, end), appended to `next`.
    void collectStep(const Step& step, const std::vector<xmlNodePtr>& nodes, std::size_t begin, std::size_t end,
                     std::vector<xmlNodePtr>& next)
    {
        std::vector<xmlNodePtr> one;
        for (std::size_t i = begin; i < end; ++i) {
            const xmlNodePtr context = nodes[i];
            // The nodes lie all over the memory: ask early for what the steps read a few nodes ahead.
            if (i + 8 < nodes.size()) {
                __builtin_prefetch(step.axis == Axis::Attribute ? static_cast<const void*>(nodes[i + 8]->properties)
                                                                : static_cast<const void*>(nodes[i + 8]->children));
            }
            if (i + 16 < nodes.size())
                __builtin_prefetch(nodes[i + 16]);
            one.clear();
            if (step.axis == Axis::Attribute) {
                if (context->type == XML_ELEMENT_NODE)
                    for (xmlAttrPtr attribute = context->properties; attribute; attribute = attribute->next)
                        if (matches(step.test, reinterpret_cast<xmlNodePtr>(attribute), step.axis))
                            one.push_back(reinterpret_cast<xmlNodePtr>(attribute));
            } else if (step.axis == Axis::Descendant) {
                // libxml2 takes "//name" without predicates as the descendant axis: the subtree in
                // document order. Only elements have children here (no document type, no entities).
                xmlNodePtr node = context->type == XML_ELEMENT_NODE || context->type == XML_DOCUMENT_NODE ||
                                          context->type == XML_HTML_DOCUMENT_NODE
                                      ? context->children
                                      : nullptr;
                while (node) {
                    if (matches(step.test, node, Axis::Child))
                        one.push_back(node);
                    if (node->type == XML_ELEMENT_NODE && node->children) {
                        node = node->children;
                        continue;
                    }
                    while (node && !node->next) {
                        node = node->parent;
                        if (node == context)
                            node = nullptr;
                    }
                    if (node)
                        node = node->next;
                }
            } else if (context->type == XML_ELEMENT_NODE || context->type == XML_DOCUMENT_NODE ||
                       context->type == XML_HTML_DOCUMENT_NODE) {
                for (xmlNodePtr child = context->children; child; child = child->next)
                    if (matches(step.test, child, step.axis))
                        one.push_back(child);
            }
            for (const Filter& filter : step.filters) {
                switch (filter.kind) {
                case Filter::Kind::Condition:
                    std::erase_if(one, [&](const xmlNode* node) { return !holds(filter.condition, node); });
                    break;
                case Filter::Kind::Position: {
                    // libxml2 keeps the node whose position equals the number.
                    const double at = filter.position;
                    if (at >= 1 && at <= static_cast<double>(one.size()) && at == static_cast<double>(static_cast<std::size_t>(at))) {
                        const xmlNodePtr kept = one[static_cast<std::size_t>(at) - 1];
                        one.assign(1, kept);
                    } else {
                        one.clear();
                    }
                    break;
                }
                case Filter::Kind::Last:
                    if (one.size() > 1)
                        one.erase(one.begin(), one.end() - 1);
                    break;
                }
            }
            next.insert(next.end(), one.begin(), one.end());
        }
    }

private:
    // Calls `found` for each node that steps `index` onwards of the path select from `context`, until it
    // returns true; true when it did.
    template <typename Found>
    bool visit(const Path& path, std::size_t index, const xmlNode* context, const Found& found)
    {
        if (index == path.steps.size())
            return found(context);
        const Step& step = path.steps[index];
        auto take = [&](const xmlNode* node) {
            if (!matches(step.test, node, step.axis))
                return false;
            for (const Condition& predicate : step.predicates)
                if (!holds(predicate, node))
                    return false;
            return visit(path, index + 1, node, found);
        };
        switch (step.axis) {
        case Axis::Child:
            switch (context->type) {
            case XML_ELEMENT_NODE: case XML_DOCUMENT_NODE: case XML_HTML_DOCUMENT_NODE:
                for (const xmlNode* child = context->children; child; child = child->next)
                    if (take(child))
                        return true;
                return false;
            default: return false;  // the children of an attribute are no nodes of XPath's
            }
        case Axis::Attribute:
            if (context->type != XML_ELEMENT_NODE)
                return false;
            for (const xmlAttr* attribute = context->properties; attribute; attribute = attribute->next)
                if (take(reinterpret_cast<const xmlNode*>(attribute)))
                    return true;
            return false;
        case Axis::Self: return take(context);
        case Axis::Parent: return context->parent && take(context->parent);
        case Axis::AncestorOrSelf:
            if (take(context))
                return true;
            [[fallthrough]];
        case Axis::Ancestor:
            for (const xmlNode* up = context->parent; up; up = up->parent)
                if (take(up))
                    return true;
            return false;
        case Axis::Descendant: return false;  // never in a predicate's path
        }
        return false;
    }

public:
    // xmlNodeGetContent without the copy where the node holds its text in one piece.
    static const char* stringValue(const xmlNode* node, std::string& scratch)
    {
        auto text = [](const xmlNode* n) { return n->content ? reinterpret_cast<const char*>(n->content) : ""; };
        switch (node->type) {
        case XML_TEXT_NODE: case XML_CDATA_SECTION_NODE: case XML_COMMENT_NODE: case XML_PI_NODE: return text(node);
        case XML_ATTRIBUTE_NODE: {
            const xmlNode* child = node->children;
            if (!child)
                return "";
            if (!child->next && child->type == XML_TEXT_NODE)
                return text(child);
            scratch.clear();
            for (; child; child = child->next)
                if (child->type == XML_TEXT_NODE)
                    scratch += text(child);
            return scratch.c_str();
        }
        case XML_DOCUMENT_NODE: case XML_HTML_DOCUMENT_NODE: {
            const xmlNode* root = xmlDocGetRootElement(reinterpret_cast<const xmlDoc*>(node));
            return root ? stringValue(root, scratch) : "";
        }
        case XML_ELEMENT_NODE: {
            const xmlNode* child = node->children;
            if (!child)
                return "";
            if (!child->next && (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE))
                return text(child);
            scratch.clear();
            const xmlNode* at = child;
            while (at) {
                if (at->type == XML_TEXT_NODE || at->type == XML_CDATA_SECTION_NODE)
                    scratch += text(at);
                if (at->type == XML_ELEMENT_NODE && at->children) {
                    at = at->children;
                    continue;
                }
                while (at && !at->next) {
                    at = at->parent;
                    if (at == node)
                        at = nullptr;
                }
                if (at)
                    at = at->next;
            }
            return scratch.c_str();
        }
        default: return "";
        }
    }

    // The text of a literal, or the string value of the first node a path selects, "" for none.
    const char* textOf(const Value& value, const xmlNode* context, std::string& scratch)
    {
        if (value.kind == Value::Kind::Text)
            return value.text.c_str();
        const char* result = "";
        visit(value.path, 0, context, [&](const xmlNode* node) {
            result = stringValue(node, scratch);
            return true;
        });
        return result;
    }

    // Whether a node's string value compares so with the literal, as libxml2 compares a node of a set.
    static bool valueHolds(const char* value, Op op, const Value& right)
    {
        if (right.kind == Value::Kind::Text && (op == Op::Equal || op == Op::NotEqual))
            return (std::strcmp(value, right.text.c_str()) == 0) == (op == Op::Equal);
        // NaN compares false, except by !=, as libxml2 has it.
        return compareNumbers(numberOf(value), op, right.kind == Value::Kind::Number ? right.number : numberOf(right.text.c_str()));
    }

    static bool compareNumbers(double a, Op op, double b)
    {
        switch (op) {
        case Op::Equal: return a == b;
        case Op::NotEqual: return a != b;
        case Op::Less: return a < b;
        case Op::LessEqual: return a <= b;
        case Op::Greater: return a > b;
        case Op::GreaterEqual: return a >= b;
        }
        return false;
    }

    static double numberOf(const char* text) { return xmlXPathStringEvalNumber(reinterpret_cast<const xmlChar*>(text)); }

    bool compare(const Condition& condition, const xmlNode* context)
    {
        const Value& right = condition.right;
        const Op op = condition.op;
        if (condition.left.kind == Value::Kind::Count) {
            double count = 0;
            visit(condition.left.path, 0, context, [&](const xmlNode*) {
                ++count;
                return false;
            });
            return compareNumbers(count, op, right.kind == Value::Kind::Number ? right.number : numberOf(right.text.c_str()));
        }
        std::string scratch;
        if (right.kind == Value::Kind::Text && (op == Op::Equal || op == Op::NotEqual)) {
            const bool equal = op == Op::Equal;
            return visit(condition.left.path, 0, context, [&](const xmlNode* node) {
                return (std::strcmp(stringValue(node, scratch), right.text.c_str()) == 0) == equal;
            });
        }
        const double number = right.kind == Value::Kind::Number ? right.number : numberOf(right.text.c_str());
        // NaN compares false, except by !=, as libxml2 has it.
        return visit(condition.left.path, 0, context, [&](const xmlNode* node) {
            return compareNumbers(numberOf(stringValue(node, scratch)), op, number);
        });
    }
};

// ---- From below ----

// A condition that looks down a path of element names, "price > 10", "items/item[quantity > 45]",
// "price/@currency = 'EUR'", holds for exactly the parents of the path's first nodes that some node at
// its end satisfies. Those end nodes are the index's elements of the last name: read one after the other
// in document order they lie in memory nearly in order, and their ancestors are near them, where the
// paths down from many candidates would each wait for scattered children.
class FromBelow {
public:
    explicit FromBelow(ElementIndex& index) : m_index(index) {}

    // Keeps the nodes for which every condition holds, in their order.
    std::vector<xmlNodePtr> filter(const std::vector<Condition>& conditions, std::vector<xmlNodePtr> nodes)
    {
        std::vector<const Condition*> fromAbove;
        for (const Condition& condition : conditions) {
            // The parts of "and" one by one: each part found from below narrows the nodes for the rest.
            const std::vector<Condition>* parts = condition.kind == Condition::Kind::And ? &condition.parts : nullptr;
            for (std::size_t p = 0; p < (parts ? parts->size() : 1); ++p) {
                const Condition& part = parts ? (*parts)[p] : condition;
                std::optional<std::vector<const xmlNode*>> holding = contextsFor(part, nodes.size());
                if (!holding) {
                    fromAbove.push_back(&part);
                    continue;
                }
                std::erase_if(nodes, [&](const xmlNode* node) {
                    return !std::binary_search(holding->begin(), holding->end(), node);
                });
            }
        }
        if (fromAbove.empty() || nodes.empty())
            return nodes;
        std::vector<char> passes(nodes.size(), 0);
        inTwoHalves(nodes.size(), [&](std::size_t begin, std::size_t end, int) {
            Evaluator evaluator;
            for (std::size_t i = begin; i < end; ++i) {
                prefetchAhead(nodes, i);
                bool all = true;
                for (const Condition* condition : fromAbove)
                    if (!(all = evaluator.holds(*condition, nodes[i])))
                        break;
                passes[i] = all;
            }
        });
        std::vector<xmlNodePtr> result;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (passes[i])
                result.push_back(nodes[i]);
        return result;
    }

private:
    // The contexts the condition holds for, sorted by address; none when the condition is of another
    // form, or when going down from `candidates` nodes costs less.
    std::optional<std::vector<const xmlNode*>> contextsFor(const Condition& condition, std::size_t candidates)
    {
        const Path* path = condition.kind == Condition::Kind::Exists ? &condition.path
                           : condition.kind == Condition::Kind::Compare && condition.left.kind == Value::Kind::Path
                               ? &condition.left.path
                               : nullptr;
        if (!path)
            return std::nullopt;
        // Element steps, then at most an attribute or a text() step without predicates.
        std::size_t elementSteps = 0;
        while (elementSteps < path->steps.size() && path->steps[elementSteps].axis == Axis::Child &&
               path->steps[elementSteps].test.kind == NodeTest::Kind::Name)
            ++elementSteps;
        if (elementSteps == 0 || path->steps.size() > elementSteps + 1)
            return std::nullopt;
        const Step* last = elementSteps < path->steps.size() ? &path->steps[elementSteps] : nullptr;
        if (last && (!last->predicates.empty() ||
                     !((last->axis == Axis::Attribute && last->test.kind == NodeTest::Kind::Name) ||
                       (last->axis == Axis::Child && last->test.kind == NodeTest::Kind::Text))))
            return std::nullopt;
        const NodeTest& lowest = path->steps[elementSteps - 1].test;
        const std::vector<xmlNodePtr>& ends = m_index.elements(lowest.local, lowest.uri);
        if (ends.size() > 4 * candidates + 1024)
            return std::nullopt;

        // The nodes of each step that satisfy the step's own predicates.
        std::vector<std::vector<const xmlNode*>> passing(elementSteps);
        for (std::size_t j = 0; j < elementSteps; ++j) {
            const Step& step = path->steps[j];
            if (step.predicates.empty())
                continue;
            std::vector<xmlNodePtr> named = m_index.elements(step.test.local, step.test.uri);
            named = filter(step.predicates, std::move(named));
            passing[j].assign(named.begin(), named.end());
            std::sort(passing[j].begin(), passing[j].end());
        }

        std::vector<const xmlNode*> halves[2];
        inTwoHalves(ends.size(), [&](std::size_t begin, std::size_t end, int half) {
            std::string scratch;
            for (std::size_t i = begin; i < end; ++i) {
                prefetchAhead(ends, i);
                const xmlNode* node = ends[i];
                if (!endHolds(condition, node, last, scratch))
                    continue;
                // Up the path: each node of its step, with its step's predicates, under one of the step before.
                bool fits = true;
                for (std::size_t j = elementSteps; j-- > 0;) {
                    if (j + 1 < elementSteps) {
                        node = node->parent;
                        if (!node || !matches(path->steps[j].test, node, Axis::Child)) {
                            fits = false;
                            break;
                        }
                    }
                    if (!path->steps[j].predicates.empty() &&
                        !std::binary_search(passing[j].begin(), passing[j].end(), node)) {
                        fits = false;
                        break;
                    }
                }
                if (fits && node->parent)
                    halves[half].push_back(node->parent);
            }
        });
        std::vector<const xmlNode*> contexts = std::move(halves[0]);
        contexts.insert(contexts.end(), halves[1].begin(), halves[1].end());
        std::sort(contexts.begin(), contexts.end());
        contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());
        return contexts;
    }

    // Whether the path's last element satisfies the condition: itself, one of its attributes of the
    // name, or one of its texts.
    static bool endHolds(const Condition& condition, const xmlNode* element, const Step* last, std::string& scratch)
    {
        const bool exists = condition.kind == Condition::Kind::Exists;
        auto holds = [&](const xmlNode* node) {
            return exists || Evaluator::valueHolds(Evaluator::stringValue(node, scratch), condition.op, condition.right);
        };
        if (!last)
            return holds(element);
        if (last->axis == Axis::Attribute) {
            for (const xmlAttr* attribute = element->properties; attribute; attribute = attribute->next)
                if (matches(last->test, reinterpret_cast<const xmlNode*>(attribute), Axis::Attribute) &&
                    holds(reinterpret_cast<const xmlNode*>(attribute)))
                    return true;
            return false;
        }
        for (const xmlNode* child = element->children; child; child = child->next)
            if (matches(last->test, child, Axis::Child) && holds(child))
                return true;
        return false;
    }

    ElementIndex& m_index;
};

// ---- Parser ----

class Parser {
public:
    Parser(std::string_view text, std::vector<Token> tokens, xmlDocPtr doc, const Namespaces* bindings)
        : m_text(text), m_tokens(std::move(tokens)), m_doc(doc), m_bindings(bindings)
    {
    }

    // "/step/step..." up to the end of the text, each step a child or attribute step whose predicates may
    // also be positions: a number or last().
    Path stepsAfterSlash()
    {
        Path path;
        m_positions = true;
        while (peek() == Tok::Slash || peek() == Tok::DoubleSlash) {
            const bool descendants = peek() == Tok::DoubleSlash;
            ++m_pos;
            Step next = step();
            if (next.axis != Axis::Child && next.axis != Axis::Attribute)
                throw Unsupported{};
            if (descendants) {
                // descendant-or-self::node()/child::x becomes the descendant axis only without predicates.
                if (next.axis != Axis::Child || !next.filters.empty())
                    throw Unsupported{};
                next.axis = Axis::Descendant;
            }
            path.steps.push_back(std::move(next));
        }
        if (peek() != Tok::End || path.steps.empty())
            throw Unsupported{};
        return path;
    }

    // "[...]..." up to the end of the text.
    std::vector<Condition> predicates()
    {
        std::vector<Condition> result;
        while (peek() == Tok::LBracket)
            result.push_back(predicate());
        if (peek() != Tok::End || result.empty())
            throw Unsupported{};
        return result;
    }

private:
    struct Parsed {
        bool isCondition = false;
        Condition condition;
        Value value;
    };

    Tok peek(std::size_t ahead = 0) const { return m_tokens[std::min(m_pos + ahead, m_tokens.size() - 1)].kind; }
    std::string_view textOf(const Token& token) const { return m_text.substr(token.begin, token.end - token.begin); }
    std::string_view currentText() const { return textOf(m_tokens[m_pos]); }
    void expect(Tok kind)
    {
        if (peek() != kind)
            throw Unsupported{};
        ++m_pos;
    }
    bool acceptWord(std::string_view word)
    {
        if (peek() != Tok::OperatorName || currentText() != word)
            return false;
        ++m_pos;
        return true;
    }

    Condition predicate()
    {
        expect(Tok::LBracket);
        ++m_depth;
        Condition condition = toCondition(orExpr());
        --m_depth;
        expect(Tok::RBracket);
        return condition;
    }

    // A FastPath step's predicate: "[number]" and "[last()]" are positions.
    Filter filter()
    {
        Filter result;
        if (peek(1) == Tok::Number && peek(2) == Tok::RBracket) {
            result.kind = Filter::Kind::Position;
            result.position = libxml2Number(textOf(m_tokens[m_pos + 1]));
            m_pos += 3;
        } else if (peek(1) == Tok::Name && textOf(m_tokens[m_pos + 1]) == "last" && peek(2) == Tok::LParen &&
                   peek(3) == Tok::RParen && peek(4) == Tok::RBracket) {
            result.kind = Filter::Kind::Last;
            m_pos += 5;
        } else {
            result.condition = predicate();
        }
        return result;
    }

    static Condition toCondition(Parsed parsed)
    {
        if (parsed.isCondition)
            return std::move(parsed.condition);
        if (parsed.value.kind != Value::Kind::Path)
            throw Unsupported{};  // a number is a position; a text or count() nobody writes here
        Condition exists;
        exists.kind = Condition::Kind::Exists;
        exists.path = std::move(parsed.value.path);
        return exists;
    }

    static Parsed conditionOf(Condition condition)
    {
        Parsed parsed;
        parsed.isCondition = true;
        parsed.condition = std::move(condition);
        return parsed;
    }

    Parsed orExpr()
    {
        Parsed first = andExpr();
        if (peek() != Tok::OperatorName || currentText() != "or")
            return first;
        Condition either;
        either.kind = Condition::Kind::Or;
        either.parts.push_back(toCondition(std::move(first)));
        while (acceptWord("or"))
            either.parts.push_back(toCondition(andExpr()));
        cheapestFirst(either.parts);
        return conditionOf(std::move(either));
    }

    Parsed andExpr()
    {
        Parsed first = comparison();
        if (peek() != Tok::OperatorName || currentText() != "and")
            return first;
        Condition both;
        both.kind = Condition::Kind::And;
        both.parts.push_back(toCondition(std::move(first)));
        while (acceptWord("and"))
            both.parts.push_back(toCondition(comparison()));
        cheapestFirst(both.parts);
        return conditionOf(std::move(both));
    }

    // The parts of "and" and "or" decide nothing but the outcome, so they are tested cheapest first: an
    // attribute of the node itself before a path down through its children.
    static void cheapestFirst(std::vector<Condition>& parts)
    {
        std::stable_sort(parts.begin(), parts.end(),
                         [](const Condition& a, const Condition& b) { return costOf(a) < costOf(b); });
    }

    static int costOf(const Path& path)
    {
        int cost = 0;
        for (const Step& step : path.steps) {
            cost += step.axis == Axis::Attribute || step.axis == Axis::Self || step.axis == Axis::Parent ? 1
                    : step.axis == Axis::Child                                                          ? 3
                                                                                                        : 6;
            for (const Condition& predicate : step.predicates)
                cost += costOf(predicate);
        }
        return cost;
    }

    static int costOf(const Condition& condition)
    {
        int cost = 0;
        for (const Condition& part : condition.parts)
            cost += costOf(part);
        return cost + costOf(condition.path) + costOf(condition.left.path) + costOf(condition.right.path);
    }

    std::optional<Op> comparisonOperator()
    {
        switch (peek()) {
        case Tok::Equal: return Op::Equal;
        case Tok::NotEqual: return Op::NotEqual;
        case Tok::Less: return Op::Less;
        case Tok::LessEqual: return Op::LessEqual;
        case Tok::Greater: return Op::Greater;
        case Tok::GreaterEqual: return Op::GreaterEqual;
        default: return std::nullopt;
        }
    }

    // One comparison at most: "a = b = c" compares a truth value, which is left to libxml2.
    Parsed comparison()
    {
        Parsed left = operand();
        const std::optional<Op> op = comparisonOperator();
        if (!op)
            return left;
        ++m_pos;
        Parsed right = operand();
        if (comparisonOperator())
            throw Unsupported{};
        if (left.isCondition || right.isCondition)
            throw Unsupported{};
        Op relation = *op;
        auto isNodes = [](const Value& v) { return v.kind == Value::Kind::Path || v.kind == Value::Kind::Count; };
        if (!isNodes(left.value)) {
            std::swap(left, right);
            switch (relation) {
            case Op::Less: relation = Op::Greater; break;
            case Op::LessEqual: relation = Op::GreaterEqual; break;
            case Op::Greater: relation = Op::Less; break;
            case Op::GreaterEqual: relation = Op::LessEqual; break;
            default: break;
            }
        }
        if (!isNodes(left.value) || isNodes(right.value))
            throw Unsupported{};
        Condition compare;
        compare.kind = Condition::Kind::Compare;
        compare.left = std::move(left.value);
        compare.right = std::move(right.value);
        compare.op = relation;
        return conditionOf(std::move(compare));
    }

    Parsed operand()
    {
        Parsed parsed;
        switch (peek()) {
        case Tok::Literal: {
            const std::string_view literal = currentText();
            ++m_pos;
            parsed.value.kind = Value::Kind::Text;
            parsed.value.text = std::string(literal.substr(1, literal.size() - 2));
            return parsed;
        }
        case Tok::Number:
        case Tok::Minus: {
            const std::size_t begin = m_tokens[m_pos].begin;
            if (peek() == Tok::Minus)
                ++m_pos;
            expect(Tok::Number);
            parsed.value.kind = Value::Kind::Number;
            parsed.value.number = libxml2Number(m_text.substr(begin, m_tokens[m_pos - 1].end - begin));
            return parsed;
        }
        case Tok::LParen: {
            ++m_pos;
            parsed = orExpr();
            expect(Tok::RParen);
            if (peek() == Tok::LBracket || peek() == Tok::Slash || peek() == Tok::DoubleSlash)
                throw Unsupported{};  // a filter expression
            return parsed;
        }
        case Tok::Name:
            if (peek(1) == Tok::LParen && !isNodeType(currentText()))
                return functionCall();
            break;
        default: break;
        }
        parsed.value.kind = Value::Kind::Path;
        parsed.value.path = relativePath();
        return parsed;
    }

    static bool isNodeType(std::string_view name)
    {
        return name == "comment" || name == "text" || name == "processing-instruction" || name == "node";
    }

    Parsed functionCall()
    {
        const std::string name(currentText());
        m_pos += 2;
        std::vector<Parsed> arguments;
        if (peek() != Tok::RParen) {
            arguments.push_back(orExpr());
            while (peek() == Tok::Comma) {
                ++m_pos;
                arguments.push_back(orExpr());
            }
        }
        expect(Tok::RParen);
        Condition condition;
        if ((name == "true" || name == "false") && arguments.empty()) {
            condition.kind = Condition::Kind::Constant;
            condition.constant = name == "true";
            return conditionOf(std::move(condition));
        }
        if ((name == "not" || name == "boolean") && arguments.size() == 1) {
            Condition inner = toCondition(std::move(arguments.front()));
            if (name == "boolean")
                return conditionOf(std::move(inner));
            condition.kind = Condition::Kind::Not;
            condition.parts.push_back(std::move(inner));
            return conditionOf(std::move(condition));
        }
        if ((name == "contains" || name == "starts-with") && arguments.size() == 2) {
            for (Parsed& argument : arguments) {
                const bool text = !argument.isCondition && argument.value.kind == Value::Kind::Text;
                const bool orderedPath = !argument.isCondition && argument.value.kind == Value::Kind::Path &&
                                         argument.value.path.inDocumentOrder;
                if (!text && !orderedPath)
                    throw Unsupported{};
            }
            condition.kind = name == "contains" ? Condition::Kind::Contains : Condition::Kind::StartsWith;
            condition.left = std::move(arguments[0].value);
            condition.right = std::move(arguments[1].value);
            return conditionOf(std::move(condition));
        }
        if (name == "count" && arguments.size() == 1 && !arguments.front().isCondition &&
            arguments.front().value.kind == Value::Kind::Path) {
            Parsed parsed;
            parsed.value.kind = Value::Kind::Count;
            parsed.value.path = std::move(arguments.front().value.path);
            return parsed;
        }
        throw Unsupported{};
    }

    Path relativePath()
    {
        Path path;
        path.steps.push_back(step());
        while (peek() == Tok::Slash) {
            ++m_pos;
            path.steps.push_back(step());
        }
        if (peek() == Tok::DoubleSlash)
            throw Unsupported{};
        for (const Step& s : path.steps)
            if (s.axis == Axis::Ancestor || s.axis == Axis::AncestorOrSelf)
                path.inDocumentOrder = false;
        return path;
    }

    Step step()
    {
        Step result;
        if (peek() == Tok::Dot || peek() == Tok::DotDot) {
            result.axis = peek() == Tok::Dot ? Axis::Self : Axis::Parent;
            result.test.kind = NodeTest::Kind::Node;
            ++m_pos;
            return result;
        }
        if (peek() == Tok::At) {
            ++m_pos;
            result.axis = Axis::Attribute;
        } else if (peek() == Tok::Name && peek(1) == Tok::ColonColon) {
            const std::string_view axis = currentText();
            if (axis == "child")
                result.axis = Axis::Child;
            else if (axis == "attribute")
                result.axis = Axis::Attribute;
            else if (axis == "self")
                result.axis = Axis::Self;
            else if (axis == "parent")
                result.axis = Axis::Parent;
            else if (axis == "ancestor")
                result.axis = Axis::Ancestor;
            else if (axis == "ancestor-or-self")
                result.axis = Axis::AncestorOrSelf;
            else
                throw Unsupported{};
            m_pos += 2;
        }
        result.test = nodeTest(result.axis);
        const bool positions = m_positions && m_depth == 0;
        while (peek() == Tok::LBracket) {
            if (positions)
                result.filters.push_back(filter());
            else
                result.predicates.push_back(predicate());
        }
        return result;
    }

    NodeTest nodeTest(Axis axis)
    {
        NodeTest test;
        if (peek() == Tok::Star) {
            ++m_pos;
            test.kind = NodeTest::Kind::AnyName;
            return test;
        }
        if (peek() != Tok::Name)
            throw Unsupported{};
        const std::string name(currentText());
        ++m_pos;
        if (peek() == Tok::LParen) {
            ++m_pos;
            if (name == "text")
                test.kind = NodeTest::Kind::Text;
            else if (name == "node")
                test.kind = NodeTest::Kind::Node;
            else if (name == "comment")
                test.kind = NodeTest::Kind::Comment;
            else if (name == "processing-instruction") {
                test.kind = NodeTest::Kind::Instruction;
                if (peek() == Tok::Literal) {
                    const std::string_view literal = currentText();
                    test.local = std::string(literal.substr(1, literal.size() - 2));
                    test.hasTarget = true;
                    ++m_pos;
                }
            } else {
                throw Unsupported{};
            }
            expect(Tok::RParen);
            // Only elements and attributes are what these axes give to other tests here.
            if (axis == Axis::Attribute)
                throw Unsupported{};
            return test;
        }
        if (name.back() == '*')
            throw Unsupported{};  // prefix:*
        const std::size_t colon = name.find(':');
        test.kind = NodeTest::Kind::Name;
        if (colon == std::string::npos) {
            test.local = name;
            return test;
        }
        static const std::string xmlNamespace(reinterpret_cast<const char*>(XML_XML_NAMESPACE));
        const std::string prefix = name.substr(0, colon);
        test.uri = prefix == "xml" ? &xmlNamespace : m_bindings ? m_bindings->find(prefix) : nullptr;
        if (!test.uri)
            throw Unsupported{};  // libxml2 names the unbound prefix
        test.local = name.substr(colon + 1);
        return test;
    }

    // The value libxml2 gives a number written in an expression.
    double libxml2Number(std::string_view written) const
    {
        const std::string text(written);
        xmlXPathContextPtr context = xmlXPathNewContext(m_doc);
        if (!context)
            throw Unsupported{};
        xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(text.c_str()), context);
        xmlXPathFreeContext(context);
        if (!result || result->type != XPATH_NUMBER) {
            xmlXPathFreeObject(result);
            throw Unsupported{};
        }
        const double value = result->floatval;
        xmlXPathFreeObject(result);
        return value;
    }

    std::string_view m_text;
    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    xmlDocPtr m_doc;
    const Namespaces* m_bindings;
    bool m_positions = false;  // parsing a FastPath
    int m_depth = 0;           // predicates open around the current token
};

bool withoutDocumentType(xmlDocPtr doc)
{
    if (doc->intSubset || doc->extSubset)
        return false;
    for (const xmlNode* child = doc->children; child; child = child->next)
        if (child->type == XML_DTD_NODE)
            return false;
    return true;
}

}  // namespace

struct FastPredicate::Conditions {
    std::vector<Condition> all;
};

std::optional<FastPredicate> FastPredicate::compile(std::string_view predicates, xmlDocPtr doc, const Namespaces* bindings)
{
    if (!withoutDocumentType(doc))
        return std::nullopt;
    std::optional<std::vector<Token>> tokens = xpath::tokenize(predicates);
    if (!tokens)
        return std::nullopt;
    try {
        auto conditions = std::make_unique<Conditions>();
        conditions->all = Parser(predicates, std::move(*tokens), doc, bindings).predicates();
        return FastPredicate(std::move(conditions));
    } catch (const Unsupported&) {
        return std::nullopt;
    }
}

FastPredicate::FastPredicate(std::unique_ptr<Conditions> conditions) : m_conditions(std::move(conditions)) {}
FastPredicate::FastPredicate(FastPredicate&&) noexcept = default;
FastPredicate& FastPredicate::operator=(FastPredicate&&) noexcept = default;
FastPredicate::~FastPredicate() = default;

std::vector<xmlNodePtr> FastPredicate::filter(const std::vector<xmlNodePtr>& nodes, ElementIndex& index) const
{
    return FromBelow(index).filter(m_conditions->all, nodes);
}

bool FastPredicate::holdsFor(const xmlNode* node) const
{
    Evaluator evaluator;
    for (const Condition& condition : m_conditions->all)
        if (!evaluator.holds(condition, node))
            return false;
    return true;
}

}  // namespace xml

namespace xml {

struct FastPath::Steps {
    Path path;
};

std::optional<FastPath> FastPath::compile(std::string_view steps, xmlDocPtr doc, const Namespaces* bindings)
{
    if (!withoutDocumentType(doc))
        return std::nullopt;
    std::optional<std::vector<Token>> tokens = xpath::tokenize(steps);
    if (!tokens)
        return std::nullopt;
    try {
        auto compiled = std::make_unique<Steps>();
        compiled->path = Parser(steps, std::move(*tokens), doc, bindings).stepsAfterSlash();
        return FastPath(std::move(compiled));
    } catch (const Unsupported&) {
        return std::nullopt;
    }
}

FastPath::FastPath(std::unique_ptr<Steps> steps) : m_steps(std::move(steps)) {}
FastPath::FastPath(FastPath&&) noexcept = default;
FastPath& FastPath::operator=(FastPath&&) noexcept = default;
FastPath::~FastPath() = default;

void FastPath::collect(std::vector<_xmlNode*>& nodes) const
{
    Evaluator().collect(m_steps->path, nodes);
}

}  // namespace xml
