#include "xml/select/Evaluator.h"

#include "xml/select/OtherCore.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstring>
#include <unordered_set>
#include <utility>

namespace xml::select {

using Form = ExprNote::Form;

bool Evaluator::holds(const Expr& condition, const xmlNode* context)
{
    const ExprNote& note = of(condition);
    switch (note.form) {
    case Form::Or:
        for (const Expr* part : note.parts)
            if (holds(*part, context))
                return true;
        return false;
    case Form::And:
        for (const Expr* part : note.parts)
            if (!holds(*part, context))
                return false;
        return true;
    case Form::Not: return !holds(*note.parts.front(), context);
    case Form::Boolean:
    case Form::Group: return holds(*note.parts.front(), context);
    case Form::Once:
    case Form::Literal:  // a text is true when it is not empty
        return note.value.kind == Value::Kind::Text ? !note.value.text.empty() : note.value.truth;
    case Form::Path: return visit(condition, 0, context, [](const xmlNode*) { return true; });
    case Form::Compare: return compare(note, context);
    case Form::Contains:
    case Form::StartsWith: return findsText(note, context);
    default: return false;
    }
}

// contains() and starts-with(), apart: their scratch texts would cost every other form a larger frame.
bool Evaluator::findsText(const ExprNote& condition, const xmlNode* context)
{
    // Scratch space of their own: a path's predicates may compare texts again.
    std::string haystackSpace;
    std::string needleSpace;
    const char* haystack = textOf(*condition.parts[0], context, haystackSpace);
    const char* needle = textOf(*condition.parts[1], context, needleSpace);
    if (condition.form == Form::Contains)
        return std::strstr(haystack, needle) != nullptr;
    return std::strncmp(haystack, needle, std::strlen(needle)) == 0;
}

void Evaluator::collect(const std::vector<Step>& steps, std::size_t from, bool firstAsChild,
                        std::vector<xmlNodePtr>& nodes)
{
    std::vector<xmlNodePtr> halves[2];
    for (std::size_t i = from; i < steps.size(); ++i) {
        // descendant-or-self::node()/child::x without predicates, as libxml2 takes it
        const bool descendant = steps[i].afterDoubleSlash && !(i == from && firstAsChild);
        halves[0].clear();
        halves[1].clear();
        inTwoHalves(nodes.size(), [&](std::size_t begin, std::size_t end, int half) {
            collectStep(steps[i], descendant, nodes, begin, end, halves[half]);
        });
        nodes.swap(halves[0]);
        nodes.insert(nodes.end(), halves[1].begin(), halves[1].end());
        // Below nested context nodes the same nodes come again: libxml2 keeps the first of them.
        if (descendant) {
            std::unordered_set<xmlNodePtr> seen;
            std::erase_if(nodes, [&](xmlNodePtr node) { return !seen.insert(node).second; });
        }
    }
}

// One step from nodes[begin, end), appended to `next`.
void Evaluator::collectStep(const Step& step, bool descendant, const std::vector<xmlNodePtr>& nodes, std::size_t begin,
                            std::size_t end, std::vector<xmlNodePtr>& next)
{
    const StepNote& test = of(step);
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
                    if (matches(test, reinterpret_cast<xmlNodePtr>(attribute), step.axis))
                        one.push_back(reinterpret_cast<xmlNodePtr>(attribute));
        } else if (descendant) {
            // libxml2 takes "//name" without predicates as the descendant axis: the subtree in
            // document order. Only elements have children here (no document type, no entities).
            xmlNodePtr node = context->type == XML_ELEMENT_NODE || context->type == XML_DOCUMENT_NODE ||
                                      context->type == XML_HTML_DOCUMENT_NODE
                                  ? context->children
                                  : nullptr;
            while (node) {
                if (matches(test, node, Axis::Child))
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
                if (matches(test, child, step.axis))
                    one.push_back(child);
        }
        // The predicates in the order written: a number (evaluated once) and last() are positions.
        for (const ExprPtr& predicate : step.predicates) {
            const ExprNote& note = of(*predicate);
            if (note.form == Form::Last) {
                if (one.size() > 1)
                    one.erase(one.begin(), one.end() - 1);
            } else if (note.form == Form::Once && note.value.kind == Value::Kind::Number) {
                // libxml2 keeps the node whose position equals the number.
                const double at = note.value.number;
                if (at >= 1 && at <= static_cast<double>(one.size()) &&
                    at == static_cast<double>(static_cast<std::size_t>(at))) {
                    const xmlNodePtr kept = one[static_cast<std::size_t>(at) - 1];
                    one.assign(1, kept);
                } else {
                    one.clear();
                }
            } else {
                std::erase_if(one, [&](const xmlNode* node) { return !holds(*predicate, node); });
            }
        }
        next.insert(next.end(), one.begin(), one.end());
    }
}

// Calls `found` for each node that steps `index` onwards of the path select from `context`, until it
// returns true; true when it did.
template <typename Found>
bool Evaluator::visit(const Expr& path, std::size_t index, const xmlNode* context, const Found& found)
{
    if (index == path.steps.size())
        return found(context);
    const Step& step = path.steps[index];
    const StepNote& test = of(step);
    auto take = [&](const xmlNode* node) {
        if (!matches(test, node, step.axis))
            return false;
        for (const ExprPtr& predicate : step.predicates)
            if (!holds(*predicate, node))
                return false;
        return visit(path, index + 1, node, found);
    };
    switch (step.axis) {
    case Axis::Child:
        switch (context->type) {
        case XML_ELEMENT_NODE:
        case XML_DOCUMENT_NODE:
        case XML_HTML_DOCUMENT_NODE:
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
    default: return false;  // no other axis in a predicate's path
    }
}

// xmlNodeGetContent without the copy where the node holds its text in one piece.
const char* Evaluator::stringValue(const xmlNode* node, std::string& scratch)
{
    auto text = [](const xmlNode* n) { return n->content ? reinterpret_cast<const char*>(n->content) : ""; };
    switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: return text(node);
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
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: {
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

// The text of a literal or of a value evaluated once, or the string value of the first node a path
// selects, "" for none.
const char* Evaluator::textOf(const Expr& value, const xmlNode* context, std::string& scratch)
{
    const ExprNote& note = of(value);
    if (note.form != Form::Path)
        return note.value.text.c_str();
    const char* result = "";
    visit(value, 0, context, [&](const xmlNode* node) {
        result = stringValue(node, scratch);
        return true;
    });
    return result;
}

// Whether a node's string value compares so with the literal, as libxml2 compares a node of a set.
bool Evaluator::valueHolds(const char* value, Op op, const Value& right)
{
    if (right.kind == Value::Kind::Text && (op == Op::Equal || op == Op::NotEqual))
        return (std::strcmp(value, right.text.c_str()) == 0) == (op == Op::Equal);
    // NaN compares false, except by !=, as libxml2 has it.
    return compareNumbers(numberOf(value), op,
                          right.kind == Value::Kind::Number ? right.number : numberOf(right.text.c_str()));
}

bool Evaluator::compareNumbers(double a, Op op, double b)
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

double Evaluator::numberOf(const char* text)
{
    return xmlXPathStringEvalNumber(reinterpret_cast<const xmlChar*>(text));
}

bool Evaluator::compare(const ExprNote& condition, const xmlNode* context)
{
    const Expr& path = *condition.walked;
    const Value& right = *condition.against;
    const Op op = condition.op;
    if (condition.counts) {
        // A node set holds each node once: "b/.." reaches the parent once from every b.
        double count = 0;
        if (condition.eachNodeOnce) {
            visit(path, 0, context, [&](const xmlNode*) {
                ++count;
                return false;
            });
        } else {
            std::unordered_set<const xmlNode*> seen;
            visit(path, 0, context, [&](const xmlNode* node) {
                seen.insert(node);
                return false;
            });
            count = static_cast<double>(seen.size());
        }
        return compareNumbers(count, op,
                              right.kind == Value::Kind::Number ? right.number : numberOf(right.text.c_str()));
    }
    std::string scratch;
    if (right.kind == Value::Kind::Text && (op == Op::Equal || op == Op::NotEqual)) {
        const bool equal = op == Op::Equal;
        return visit(path, 0, context, [&](const xmlNode* node) {
            return (std::strcmp(stringValue(node, scratch), right.text.c_str()) == 0) == equal;
        });
    }
    const double number = right.kind == Value::Kind::Number ? right.number : numberOf(right.text.c_str());
    // NaN compares false, except by !=, as libxml2 has it.
    return visit(path, 0, context,
                 [&](const xmlNode* node) { return compareNumbers(numberOf(stringValue(node, scratch)), op, number); });
}

}  // namespace xml::select
