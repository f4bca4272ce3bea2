#include "xml/select/Annotation.h"

#include "xml/select/QuietErrors.h"
#include "xml/select/XPathRewrite.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <utility>

namespace xml::select {

namespace {

using Form = ExprNote::Form;

bool isCondition(Form form)
{
    switch (form) {
    case Form::Or:
    case Form::And:
    case Form::Not:
    case Form::Boolean:
    case Form::Compare:
    case Form::Contains:
    case Form::StartsWith: return true;
    default: return false;
    }
}

bool isNodes(Form form) { return form == Form::Path || form == Form::Count; }

// A comparison read from the other side: "1 < a" as "a > 1".
Op mirrored(Op op)
{
    switch (op) {
    case Op::Less: return Op::Greater;
    case Op::LessEqual: return Op::GreaterEqual;
    case Op::Greater: return Op::Less;
    case Op::GreaterEqual: return Op::LessEqual;
    default: return op;
    }
}

Op opOf(Expr::Kind kind)
{
    switch (kind) {
    case Expr::Kind::NotEqual: return Op::NotEqual;
    case Expr::Kind::Less: return Op::Less;
    case Expr::Kind::LessEqual: return Op::LessEqual;
    case Expr::Kind::Greater: return Op::Greater;
    case Expr::Kind::GreaterEqual: return Op::GreaterEqual;
    default: return Op::Equal;
    }
}

}  // namespace

Annotation::Annotation(const Syntax& syntax, const Bindings* bindings)
    : m_bindings(bindings), m_exprs(syntax.exprs), m_steps(syntax.steps)
{
    annotate(*syntax.root);
}

// Below before above: a note reads the notes of the expression's parts.
void Annotation::annotate(const Expr& expr)
{
    for (const ExprPtr& operand : expr.operands)
        annotate(*operand);
    for (const ExprPtr& predicate : expr.predicates)
        annotate(*predicate);
    for (const Step& step : expr.steps)
        annotate(step);
    ExprNote& note = m_exprs[expr.id];
    note.form = form(expr, note);
    if (note.form == Form::Other)
        note.parts.clear();
}

void Annotation::annotate(const Step& step)
{
    for (const ExprPtr& predicate : step.predicates)
        annotate(*predicate);
    StepNote& note = m_steps[step.id];
    if (step.axis == Axis::Child) {
        switch (step.test.kind) {
        case NodeTest::Kind::Name: note.index = StepNote::Index::Name; break;
        case NodeTest::Kind::Any: note.index = StepNote::Index::AnyElement; break;
        case NodeTest::Kind::Comment: note.index = StepNote::Index::Comment; break;
        case NodeTest::Kind::ProcessingInstruction: note.index = StepNote::Index::ProcessingInstruction; break;
        default: break;
        }
    } else if (step.axis == Axis::Attribute && step.test.isName()) {
        note.index = StepNote::Index::Attribute;
    }
    note.ignoresPosition = std::all_of(step.predicates.begin(), step.predicates.end(),
                                       [](const ExprPtr& predicate) { return ignoresPosition(*predicate); });
    switch (step.axis) {
    case Axis::Child:
    case Axis::Attribute:
    case Axis::Self:
    case Axis::Parent:
    case Axis::Ancestor:
    case Axis::AncestorOrSelf: break;
    default: return;
    }
    const NodeTest& written = step.test;
    note.test = written.kind;
    switch (written.kind) {
    case NodeTest::Kind::Any: break;
    case NodeTest::Kind::AnyInPrefix:
        note.uri = namespaceOf(m_bindings, written.prefix);
        if (!note.uri)
            return;  // libxml2 names the unbound prefix
        break;
    case NodeTest::Kind::Name:
        note.local = std::string(written.local);
        if (!written.prefix.empty()) {
            note.uri = namespaceOf(m_bindings, written.prefix);
            if (!note.uri)
                return;
        }
        break;
    default:
        // Only elements and attributes are what the attribute axis gives to other tests here.
        if (step.axis == Axis::Attribute)
            return;
        if (written.kind == NodeTest::Kind::ProcessingInstruction && written.target) {
            note.local = *written.target;
            note.hasTarget = true;
        }
        break;
    }
    note.served = true;
}

// An expression whose value does not depend on the context node (contextFree: a literal, a number, an
// absolute path, a function of those) is libxml2's to evaluate, once per selection: "//a[//b = 'x']"
// evaluates "//b = 'x'" once, not once for every a.
Form Annotation::form(const Expr& expr, ExprNote& note)
{
    if (expr.kind != Expr::Kind::Literal && contextFree(expr))
        return Form::Once;
    switch (expr.kind) {
    case Expr::Kind::Or:
    case Expr::Kind::And: {
        gather(expr, expr.kind, note.parts);
        for (const Expr* part : note.parts) {
            if (!conditionAt(*part))
                return Form::Other;
            note.cost += of(*part).cost;
        }
        // The parts decide nothing but the outcome, so they are tested cheapest first: an attribute of the
        // node itself before a path down through its children.
        std::stable_sort(note.parts.begin(), note.parts.end(),
                         [&](const Expr* a, const Expr* b) { return of(*a).cost < of(*b).cost; });
        return expr.kind == Expr::Kind::Or ? Form::Or : Form::And;
    }
    case Expr::Kind::Equal:
    case Expr::Kind::NotEqual:
    case Expr::Kind::Less:
    case Expr::Kind::LessEqual:
    case Expr::Kind::Greater:
    case Expr::Kind::GreaterEqual: return comparison(expr, note);
    case Expr::Kind::Group: {
        const Expr& inner = inGroups(*expr.operands.front());
        note.parts.push_back(&inner);
        note.cost = of(inner).cost;
        return of(inner).form == Form::Other ? Form::Other : Form::Group;
    }
    case Expr::Kind::Literal:
        note.value.kind = Value::Kind::Text;
        note.value.text = std::string(expr.text);
        return Form::Literal;
    case Expr::Kind::Path: return relativePath(expr, note);
    case Expr::Kind::Function: return function(expr, note);
    default: return Form::Other;
    }
}

// The parts of a chain of "and" (or of "or") as one list.
void Annotation::gather(const Expr& expr, Expr::Kind kind, std::vector<const Expr*>& parts)
{
    if (expr.kind != kind) {
        parts.push_back(&condition(expr));
        return;
    }
    for (const ExprPtr& operand : expr.operands)
        gather(*operand, kind, parts);
}

// A path or count() on one side, a literal or an expression evaluated once on the other: "a = b = c"
// compares a truth value, which is left to libxml2.
Form Annotation::comparison(const Expr& expr, ExprNote& note)
{
    const Expr* left = &inGroups(*expr.operands[0]);
    const Expr* right = &inGroups(*expr.operands[1]);
    Form leftForm = of(*left).form;
    Form rightForm = of(*right).form;
    if (leftForm == Form::Other || leftForm == Form::Last || rightForm == Form::Other || rightForm == Form::Last ||
        isCondition(leftForm) || isCondition(rightForm))
        return Form::Other;
    note.op = opOf(expr.kind);
    if (!isNodes(leftForm)) {
        std::swap(left, right);
        std::swap(leftForm, rightForm);
        note.op = mirrored(note.op);
    }
    if (!isNodes(leftForm) || isNodes(rightForm))
        return Form::Other;
    note.parts = {left, right};
    note.cost = of(*left).cost;
    note.counts = leftForm == Form::Count;
    note.walked = note.counts ? of(*left).parts.front() : left;
    note.eachNodeOnce = of(*note.walked).eachNodeOnce;
    note.against = &m_exprs[right->id].value;
    return Form::Compare;
}

Form Annotation::function(const Expr& expr, ExprNote& note)
{
    const std::string_view name = expr.text;
    const std::size_t count = expr.operands.size();
    if (name == "last" && count == 0)
        return Form::Last;
    std::vector<const Expr*> arguments;
    for (const ExprPtr& operand : expr.operands) {
        const Expr& argument = inGroups(*operand);
        if (of(argument).form == Form::Other || of(argument).form == Form::Last)
            return Form::Other;
        arguments.push_back(&argument);
    }
    if ((name == "not" || name == "boolean") && count == 1) {
        if (!conditionAt(*arguments.front()))
            return Form::Other;
        note.parts.push_back(&condition(*arguments.front()));
        note.cost = of(*note.parts.front()).cost;
        return name == "not" ? Form::Not : Form::Boolean;
    }
    if ((name == "contains" || name == "starts-with") && count == 2) {
        for (const Expr* argument : arguments) {
            const ExprNote& taken = of(*argument);
            // The first node in document order is the one the evaluator meets first.
            if (taken.form != Form::Literal && taken.form != Form::Once &&
                !(taken.form == Form::Path && taken.inDocumentOrder))
                return Form::Other;
            note.cost += taken.cost;
        }
        note.parts = std::move(arguments);
        return name == "contains" ? Form::Contains : Form::StartsWith;
    }
    if (name == "count" && count == 1 && of(*arguments.front()).form == Form::Path) {
        note.parts = std::move(arguments);
        note.cost = of(*note.parts.front()).cost;
        return Form::Count;
    }
    return Form::Other;
}

Form Annotation::relativePath(const Expr& expr, ExprNote& note)
{
    if (expr.absolute)
        return Form::Other;
    // Whether the step before gave more than one node: from several nodes, a step upwards can reach the
    // same node more than once ("b/..", "*/ancestor::x").
    bool several = false;
    for (const Step& step : expr.steps) {
        if (step.afterDoubleSlash || !of(step).served)
            return Form::Other;
        for (const ExprPtr& predicate : step.predicates)
            if (!conditionAt(*predicate))
                return Form::Other;
        if (step.isUpward() && several)
            note.eachNodeOnce = false;
        if (step.axis != Axis::Self && step.axis != Axis::Parent)
            several = true;
        if (step.axis == Axis::Ancestor || step.axis == Axis::AncestorOrSelf)
            note.inDocumentOrder = false;
    }
    note.inDocumentOrder = note.inDocumentOrder && note.eachNodeOnce;
    note.cost = pathCost(expr);
    return Form::Path;
}

int Annotation::pathCost(const Expr& path) const
{
    int cost = 0;
    for (const Step& step : path.steps) {
        cost += step.axis == Axis::Attribute || step.axis == Axis::Self || step.axis == Axis::Parent ? 1
                : step.axis == Axis::Child                                                           ? 3
                                                                                                     : 6;
        for (const ExprPtr& predicate : step.predicates)
            cost += of(condition(*predicate)).cost;
    }
    return cost;
}

// Whether the expression can be a condition: a text is true when it is not empty, a path when it selects
// a node; a number is a position, and count() nobody writes there.
bool Annotation::conditionAt(const Expr& expr) const
{
    const Form form = of(inGroups(expr)).form;
    return isCondition(form) || form == Form::Once || form == Form::Literal || form == Form::Path;
}

const Expr& Annotation::inGroups(const Expr& expr) const
{
    const Expr* inner = &expr;
    while (inner->kind == Expr::Kind::Group && of(*inner).form != Form::Once)
        inner = inner->operands.front().get();
    return *inner;
}

const Expr& Annotation::condition(const Expr& expr) const
{
    const Expr* inner = &inGroups(expr);
    while (of(*inner).form == Form::Boolean || of(*inner).form == Form::Group)
        inner = of(*inner).parts.front();
    return *inner;
}

bool Annotation::prepare(const Expr& expr, Use use, xmlDocPtr doc)
{
    ExprNote& note = m_exprs[expr.id];
    if (use == Use::Filter) {
        if (note.form == Form::Last)
            return true;
        if (note.form == Form::Once)
            return evaluateOnce(expr, note, doc);  // a number is a position, anything else a condition
    }
    switch (note.form) {
    case Form::Once:
        return evaluateOnce(expr, note, doc) &&
               (note.value.kind == Value::Kind::Text || note.value.kind == Value::Kind::Truth);
    case Form::Literal: return true;
    case Form::Path: return preparePath(expr, doc);
    case Form::Or:
    case Form::And:
        return std::all_of(note.parts.begin(), note.parts.end(),
                           [&](const Expr* part) { return prepare(*part, Use::Condition, doc); });
    case Form::Not:
    case Form::Boolean:
    case Form::Group: return prepare(*note.parts.front(), Use::Condition, doc);
    case Form::Compare: {
        const Expr& nodes = *note.parts[0];
        if (!preparePath(of(nodes).form == Form::Count ? *of(nodes).parts.front() : nodes, doc))
            return false;
        ExprNote& value = m_exprs[note.parts[1]->id];
        return value.form == Form::Literal ||
               (evaluateOnce(*note.parts[1], value, doc) && value.value.kind != Value::Kind::Truth);
    }
    case Form::Contains:
    case Form::StartsWith:
        for (const Expr* part : note.parts) {
            ExprNote& argument = m_exprs[part->id];
            if (argument.form == Form::Path && !preparePath(*part, doc))
                return false;
            if (argument.form == Form::Once &&
                (!evaluateOnce(*part, argument, doc) || argument.value.kind != Value::Kind::Text))
                return false;
        }
        return true;
    default: return false;
    }
}

bool Annotation::preparePath(const Expr& path, xmlDocPtr doc)
{
    for (const Step& step : path.steps)
        for (const ExprPtr& predicate : step.predicates)
            if (!prepare(*predicate, Use::Condition, doc))
                return false;
    return true;
}

// The value libxml2 gives the expression, evaluated with the document node as context: a number or a
// text as such a value, a truth value or a node set as a truth value. False for a failure (an unbound
// variable or prefix), which leaves the whole selection to libxml2, which reports it.
bool Annotation::evaluateOnce(const Expr& expr, ExprNote& note, xmlDocPtr doc)
{
    if (note.evaluated)
        return note.value.kind != Value::Kind::None;
    if (!m_context) {
        m_context = newQuietContext(doc, m_bindings);
        if (!m_context)
            return false;
    }
    note.evaluated = true;
    const std::string text = print(expr);
    xmlXPathObjectPtr result;
    {
        QuietErrors quiet;
        result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(text.c_str()), m_context.get());
    }
    if (!result)
        return false;
    switch (result->type) {
    case XPATH_NUMBER:
        note.value.kind = Value::Kind::Number;
        note.value.number = result->floatval;
        break;
    case XPATH_STRING:
        note.value.kind = Value::Kind::Text;
        note.value.text = result->stringval ? reinterpret_cast<const char*>(result->stringval) : "";
        break;
    case XPATH_BOOLEAN:
    case XPATH_NODESET:
        note.value.kind = Value::Kind::Truth;
        note.value.truth = xmlXPathCastToBoolean(result) != 0;
        break;
    default: break;
    }
    xmlXPathFreeObject(result);
    return note.value.kind != Value::Kind::None;
}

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
