/*
 * Turns the syntax tree of a predicate or step into conditions that can be tested node by node, or
 * returns nothing when some part has no such form. predicate(), filter() and step() all lead into
 * compile(), which either has libxml2 evaluate an expression that does not depend on the context
 * node, or takes it apart by kind and calls itself for the operands. An empty optional at any
 * depth travels up unchanged, so one unsupported operand gives up the whole predicate rather than
 * deciding it in part. The libxml2 context that once() makes is shared by its later calls and
 * lives until the destructor.
 */
#include "xml/select/Compiler.h"

#include "xml/select/QuietErrors.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <string>
#include <utility>

namespace xml::select {

// A compiled operand: a condition, or a value that a comparison or function takes.
struct Compiler::Parsed {
    // Says which of the two members below holds the operand; the other keeps its default and must
    // not be read.
    bool isCondition = false;
    Condition condition;
    Value value;
};

namespace {

using Parsed = Compiler::Parsed;

// Declared ahead because the two overloads call each other: a path's steps have predicates, and a
// predicate can hold paths.
int costOf(const Condition& condition);

// Reads an operand where a truth value is wanted. A condition passes through, a text is settled
// here and now, a path becomes an existence test, and a number or count() is declined.
std::optional<Condition> toCondition(Parsed parsed)
{
    if (parsed.isCondition)
        return std::move(parsed.condition);
    if (parsed.value.kind == Value::Kind::Text) {  // a text is true when it is not empty
        Condition constant;
        constant.kind = Condition::Kind::Constant;
        constant.constant = !parsed.value.text.empty();
        return constant;
    }
    if (parsed.value.kind != Value::Kind::Path)
        return std::nullopt;  // a number is a position; count() nobody writes here
    Condition exists;
    exists.kind = Condition::Kind::Exists;
    exists.path = std::move(parsed.value.path);
    return exists;
}

Parsed conditionOf(Condition condition)
{
    Parsed parsed;
    parsed.isCondition = true;
    parsed.condition = std::move(condition);
    return parsed;
}

// A relative weight for ordering, not a number of nodes. Predicates add to the step they stand on:
// "@id" costs 1, "a/b" costs 3 + 3 = 6, and "a[@x]/b" costs 3 + 1 + 3 = 7.
int costOf(const CompiledPath& path)
{
    int cost = 0;
    for (const CompiledStep& step : path.steps) {
        cost +=
            step.axis == CompiledAxis::Attribute || step.axis == CompiledAxis::Self || step.axis == CompiledAxis::Parent
                ? 1
            : step.axis == CompiledAxis::Child ? 3
                                               : 6;
        for (const Condition& predicate : step.predicates)
            cost += costOf(predicate);
    }
    return cost;
}

// Adds up every place where a condition can keep a path, without asking its kind: members that the
// kind does not use have empty paths and add 0. A constant therefore costs 0 and comes before any
// path.
int costOf(const Condition& condition)
{
    int cost = 0;
    for (const Condition& part : condition.parts)
        cost += costOf(part);
    return cost + costOf(condition.path) + costOf(condition.left.path) + costOf(condition.right.path);
}

// The parts of "and" and "or" decide nothing but the outcome, so they are tested cheapest first: an
// attribute of the node itself before a path down through its children.
void cheapestFirst(std::vector<Condition>& parts)
{
    // Stable, so parts of equal cost stay in the order they were written.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Condition& a, const Condition& b) { return costOf(a) < costOf(b); });
}

// The values that need a walk from the context node, as opposed to a text or number known
// beforehand.
bool isNodes(const Value& value) { return value.kind == Value::Kind::Path || value.kind == Value::Kind::Count; }

}  // namespace

Compiler::~Compiler()
{
    // Null when no expression ever reached once().
    if (m_context)
        xmlXPathFreeContext(m_context);
}

std::optional<Condition> Compiler::predicate(const Expr& expr)
{
    std::optional<Parsed> parsed = compile(expr);
    return parsed ? toCondition(std::move(*parsed)) : std::nullopt;
}

// A FastPath step's predicate: a number ("[2]", "[count(/a/b)]") and "[last()]" are positions.
std::optional<Filter> Compiler::filter(const Expr& expr)
{
    Filter result;
    // Has to come before compile(), since functionCall() has no form for last() and would decline
    // it.
    if (expr.kind == Expr::Kind::Function && expr.text == "last" && expr.operands.empty()) {
        result.kind = Filter::Kind::Last;
        return result;
    }
    std::optional<Parsed> parsed = compile(expr);
    if (!parsed)
        return std::nullopt;
    // Must be asked before toCondition(), which declines numbers. A path or a comparison goes on
    // to become a condition.
    if (!parsed->isCondition && parsed->value.kind == Value::Kind::Number) {
        result.kind = Filter::Kind::Position;
        result.position = parsed->value.number;
        return result;
    }
    std::optional<Condition> condition = toCondition(std::move(*parsed));
    if (!condition)
        return std::nullopt;
    result.condition = std::move(*condition);
    return result;
}

// With `positions` the predicates go to `filters`, where a number counts as a position; without it
// they go to `predicates`, where a number is declined. So "b[2]" compiles as a step with
// positions, but inside another predicate, as in "a[b[2]]", the inner 2 makes the step, its path
// and the outer predicate all come back empty.
std::optional<CompiledStep> Compiler::step(const Step& written, bool positions)
{
    CompiledStep result;
    switch (written.axis) {
    case Axis::Child: result.axis = CompiledAxis::Child; break;
    case Axis::Attribute: result.axis = CompiledAxis::Attribute; break;
    case Axis::Self: result.axis = CompiledAxis::Self; break;
    case Axis::Parent: result.axis = CompiledAxis::Parent; break;
    case Axis::Ancestor: result.axis = CompiledAxis::Ancestor; break;
    case Axis::AncestorOrSelf: result.axis = CompiledAxis::AncestorOrSelf; break;
    default: return std::nullopt;
    }
    std::optional<CompiledNodeTest> test = nodeTest(written.test, result.axis);
    if (!test)
        return std::nullopt;
    result.test = std::move(*test);
    for (const ExprPtr& predicate : written.predicates) {
        if (positions) {
            std::optional<Filter> filter = this->filter(*predicate);
            if (!filter)
                return std::nullopt;
            result.filters.push_back(std::move(*filter));
        } else {
            std::optional<Condition> condition = this->predicate(*predicate);
            if (!condition)
                return std::nullopt;
            result.predicates.push_back(std::move(*condition));
        }
    }
    return result;
}

std::optional<Compiler::Parsed> Compiler::compile(const Expr& expr)
{
    // Asked before the kinds, so that the largest such expression is evaluated as a whole:
    // "count(/a/b)" arrives as a number and never as a Count. Plain numbers depend on this too,
    // having no case in the switch below. A literal is left out because its text is already at
    // hand.
    if (expr.kind != Expr::Kind::Literal && contextFree(expr))
        return once(expr);
    switch (expr.kind) {
    case Expr::Kind::Or:
    case Expr::Kind::And: {
        Condition all;
        all.kind = expr.kind == Expr::Kind::Or ? Condition::Kind::Or : Condition::Kind::And;
        // The whole chain is gathered before sorting, so that a cheap part can move ahead of all
        // the others: in "a/b and c and @id" the costs are 6, 3 and 1, and "@id" is tested first.
        if (!gather(expr, expr.kind, all.parts))
            return std::nullopt;
        cheapestFirst(all.parts);
        return conditionOf(std::move(all));
    }
    case Expr::Kind::Equal: return comparison(expr, Op::Equal);
    case Expr::Kind::NotEqual: return comparison(expr, Op::NotEqual);
    case Expr::Kind::Less: return comparison(expr, Op::Less);
    case Expr::Kind::LessEqual: return comparison(expr, Op::LessEqual);
    case Expr::Kind::Greater: return comparison(expr, Op::Greater);
    case Expr::Kind::GreaterEqual: return comparison(expr, Op::GreaterEqual);
    case Expr::Kind::Group: return compile(*expr.operands.front());
    case Expr::Kind::Literal: {
        Parsed parsed;
        parsed.value.kind = Value::Kind::Text;
        parsed.value.text = std::string(expr.text);
        return parsed;
    }
    case Expr::Kind::Path: {
        std::optional<CompiledPath> path = relativePath(expr);
        if (!path)
            return std::nullopt;
        Parsed parsed;
        parsed.value.kind = Value::Kind::Path;
        parsed.value.path = std::move(*path);
        return parsed;
    }
    case Expr::Kind::Function: return functionCall(expr);
    default: return std::nullopt;
    }
}

// The parts of a chain of "and" (or of "or") as one list; false when one of them has another form.
bool Compiler::gather(const Expr& expr, Expr::Kind kind, std::vector<Condition>& parts)
{
    // Only directly nested operands of the same kind are merged. In "a or (b or c)" the group is
    // of another kind, so it becomes a single part with an Or of its own.
    if (expr.kind != kind) {
        std::optional<Condition> part = predicate(expr);
        if (!part)
            return false;
        parts.push_back(std::move(*part));
        return true;
    }
    for (const ExprPtr& operand : expr.operands)
        if (!gather(*operand, kind, parts))
            return false;
    return true;
}

// A path or count() on one side, a literal on the other: "a = b = c" compares a truth value, which is
// left to libxml2.
std::optional<Compiler::Parsed> Compiler::comparison(const Expr& expr, Op op)
{
    std::optional<Parsed> compiledLeft = compile(*expr.operands[0]);
    std::optional<Parsed> compiledRight = compile(*expr.operands[1]);
    // once() turns a node set into a truth value, so a side such as "/a/b" is a condition here and
    // is declined: its nodes' texts are gone and could not be compared.
    if (!compiledLeft || !compiledRight || compiledLeft->isCondition || compiledRight->isCondition)
        return std::nullopt;
    Parsed left = std::move(*compiledLeft);
    Parsed right = std::move(*compiledRight);
    // Puts the nodes on the left, so that a compare has one layout only. The operator is mirrored
    // with the sides: "3 < count(b)" becomes "count(b) > 3", while = and != read the same both
    // ways.
    if (!isNodes(left.value)) {
        std::swap(left, right);
        switch (op) {
        case Op::Less: op = Op::Greater; break;
        case Op::LessEqual: op = Op::GreaterEqual; break;
        case Op::Greater: op = Op::Less; break;
        case Op::GreaterEqual: op = Op::LessEqual; break;
        default: break;
        }
    }
    // Declines two values without nodes, which the swap cannot help, and two sides that both are
    // nodes.
    if (!isNodes(left.value) || isNodes(right.value))
        return std::nullopt;
    Condition compare;
    compare.kind = Condition::Kind::Compare;
    compare.left = std::move(left.value);
    compare.right = std::move(right.value);
    compare.op = op;
    return conditionOf(std::move(compare));
}

std::optional<Compiler::Parsed> Compiler::functionCall(const Expr& expr)
{
    const std::string_view name = expr.text;
    std::vector<Parsed> arguments;
    // Arguments are compiled before the name is looked at, so one that has no form declines the
    // call whatever the function. A known name with the wrong number of arguments falls through to
    // the end and is declined as well.
    for (const ExprPtr& operand : expr.operands) {
        std::optional<Parsed> argument = compile(*operand);
        if (!argument)
            return std::nullopt;
        arguments.push_back(std::move(*argument));
    }
    Condition condition;
    if ((name == "true" || name == "false") && arguments.empty()) {
        condition.kind = Condition::Kind::Constant;
        condition.constant = name == "true";
        return conditionOf(std::move(condition));
    }
    if ((name == "not" || name == "boolean") && arguments.size() == 1) {
        std::optional<Condition> inner = toCondition(std::move(arguments.front()));
        if (!inner)
            return std::nullopt;
        // The argument is already a condition by now, so boolean() adds nothing around it.
        if (name == "boolean")
            return conditionOf(std::move(*inner));
        condition.kind = Condition::Kind::Not;
        condition.parts.push_back(std::move(*inner));
        return conditionOf(std::move(condition));
    }
    if ((name == "contains" || name == "starts-with") && arguments.size() == 2) {
        for (Parsed& argument : arguments) {
            const bool text = !argument.isCondition && argument.value.kind == Value::Kind::Text;
            // The first node in document order is the one the evaluator meets first.
            const bool orderedPath = !argument.isCondition && argument.value.kind == Value::Kind::Path &&
                                     argument.value.path.inDocumentOrder;
            // XPath takes a node set's text from its first node in document order, hence the
            // demand on the path. Numbers are declined because nothing here converts them to text,
            // so "contains(@n, 1)" is not taken.
            if (!text && !orderedPath)
                return std::nullopt;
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
        // The path brings its flags along. For "count(b/..)" eachNodeOnce is false, because two b
        // children lead to the same parent.
        parsed.value.path = std::move(arguments.front().value.path);
        return parsed;
    }
    return std::nullopt;
}

std::optional<CompiledPath> Compiler::relativePath(const Expr& expr)
{
    if (expr.absolute)
        return std::nullopt;
    CompiledPath path;
    // Whether the step before gave more than one node: from several nodes, a step upwards can reach
    // the same node more than once ("b/..", "*/ancestor::x").
    bool several = false;
    for (const Step& written : expr.steps) {
        if (written.afterDoubleSlash)
            return std::nullopt;
        std::optional<CompiledStep> compiled = step(written, false);
        if (!compiled)
            return std::nullopt;
        CompiledStep& next = *compiled;
        const bool upward = next.axis == CompiledAxis::Parent || next.axis == CompiledAxis::Ancestor ||
                            next.axis == CompiledAxis::AncestorOrSelf;
        // Tested before `several` is updated, so a step is judged by what came before it: "../.."
        // and a leading "ancestor::a" keep the flag, while "b/.." and "@x/.." lose it.
        if (upward && several)
            path.eachNodeOnce = false;
        // Self and parent give at most one node for each they start from, so they leave `several`
        // as it was. Nothing sets it back to false.
        if (next.axis != CompiledAxis::Self && next.axis != CompiledAxis::Parent)
            several = true;
        // These axes run from the nearest ancestor outwards, which is the reverse of document
        // order.
        if (next.axis == CompiledAxis::Ancestor || next.axis == CompiledAxis::AncestorOrSelf)
            path.inDocumentOrder = false;
        path.steps.push_back(std::move(next));
    }
    // A path that can meet a node twice is not in document order either, whatever its axes.
    path.inDocumentOrder = path.inDocumentOrder && path.eachNodeOnce;
    return path;
}

std::optional<CompiledNodeTest> Compiler::nodeTest(const NodeTest& written, CompiledAxis axis)
{
    CompiledNodeTest test;
    switch (written.kind) {
    case NodeTest::Kind::Any: test.kind = CompiledNodeTest::Kind::AnyName; return test;
    case NodeTest::Kind::AnyInPrefix:
        test.kind = CompiledNodeTest::Kind::AnyInNamespace;
        // The test keeps a pointer to the name, not a copy, so the bindings must outlive what is
        // compiled and stay unchanged.
        test.uri = namespaceOf(m_bindings, written.prefix);
        return test.uri ? std::optional(test) : std::nullopt;  // libxml2 names the unbound prefix
    case NodeTest::Kind::Name:
        test.kind = CompiledNodeTest::Kind::Name;
        test.local = std::string(written.local);
        if (!written.prefix.empty()) {
            test.uri = namespaceOf(m_bindings, written.prefix);
            // An unbound prefix ends here, so a null `uri` in a finished name test can only mean
            // that no prefix was written.
            if (!test.uri)
                return std::nullopt;
        }
        return test;
    default: break;
    }
    // Only elements and attributes are what the attribute axis gives to other tests here.
    if (axis == CompiledAxis::Attribute)
        return std::nullopt;
    switch (written.kind) {
    case NodeTest::Kind::Text: test.kind = CompiledNodeTest::Kind::Text; break;
    case NodeTest::Kind::Node: test.kind = CompiledNodeTest::Kind::Node; break;
    case NodeTest::Kind::Comment: test.kind = CompiledNodeTest::Kind::Comment; break;
    default:
        test.kind = CompiledNodeTest::Kind::Instruction;
        if (written.target) {
            test.local = *written.target;
            test.hasTarget = true;
        }
        break;
    }
    return test;
}

// The value libxml2 gives the expression, evaluated with the document node as context: a number or a
// text as such a value, a truth value or a node set as a constant condition. A failure (an unbound variable
// or prefix) leaves the whole selection to libxml2, which reports it.
std::optional<Compiler::Parsed> Compiler::once(const Expr& expr)
{
    if (!m_context) {
        m_context = xmlXPathNewContext(m_doc);
        if (!m_context)
            return std::nullopt;
        m_context->error = ignoreError;
        m_context->node = reinterpret_cast<xmlNodePtr>(m_doc);
        if (m_bindings)
            for (const auto& [prefix, uri] : *m_bindings)
                xmlXPathRegisterNs(m_context, reinterpret_cast<const xmlChar*>(prefix.c_str()),
                                   reinterpret_cast<const xmlChar*>(uri.c_str()));
    }
    // `begin` and `end` are offsets into the source text. The piece is copied because libxml2
    // needs it to end in a null character.
    const std::string text(m_text.substr(expr.begin, expr.end - expr.begin));
    xmlXPathObjectPtr result;
    {
        // The block limits the silence to this one evaluation.
        QuietErrors quiet;
        result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(text.c_str()), m_context);
    }
    if (!result)
        return std::nullopt;
    Parsed parsed;
    switch (result->type) {
    case XPATH_NUMBER:
        parsed.value.kind = Value::Kind::Number;
        parsed.value.number = result->floatval;
        break;
    case XPATH_STRING:
        parsed.value.kind = Value::Kind::Text;
        // Copied, since the result object is freed below.
        parsed.value.text = result->stringval ? reinterpret_cast<const char*>(result->stringval) : "";
        break;
    case XPATH_BOOLEAN:
    case XPATH_NODESET:
        parsed.isCondition = true;
        parsed.condition.kind = Condition::Kind::Constant;
        // A node set is true when it has at least one node; which nodes they were is not kept.
        parsed.condition.constant = xmlXPathCastToBoolean(result) != 0;
        break;
    // The result belongs to this function, so this early way out has to free it too.
    default: xmlXPathFreeObject(result); return std::nullopt;
    }
    xmlXPathFreeObject(result);
    return parsed;
}

// Looks at both subset pointers and then at the document's own children, so a document type node
// linked in the tree counts even when neither pointer is set. `doc` must not be null.
bool withoutDocumentType(xmlDocPtr doc)
{
    if (doc->intSubset || doc->extSubset)
        return false;
    for (const xmlNode* child = doc->children; child; child = child->next)
        if (child->type == XML_DTD_NODE)
            return false;
    return true;
}

}  // namespace xml::select
