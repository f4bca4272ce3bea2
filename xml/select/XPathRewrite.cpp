#include "xml/select/XPathRewrite.h"

#include <algorithm>
#include <utility>

namespace xml::select {

namespace {

// Whether the expression reads its context's position or size: position(), last() or a function that
// might. Predicates inside it have contexts of their own and are not looked into.
bool readsPosition(const Expr& expr)
{
    if (expr.kind == Expr::Kind::Function &&
        (expr.type == Type::Unknown || expr.text == "position" || expr.text == "last"))
        return true;
    return std::any_of(expr.operands.begin(), expr.operands.end(), [](const ExprPtr& e) { return readsPosition(*e); });
}

// What the speed rewrite writes before a step's node test instead of its "/" or "//" and its axis; none
// where the step stays as it is.
std::optional<std::string> fasterLead(const Step& step, bool firstOfAbsolute)
{
    if (!step.afterDoubleSlash)
        return std::nullopt;
    const bool elementOrText = step.test.isName() || step.test.kind == NodeTest::Kind::Text;
    if (step.axis == Axis::Child && elementOrText && !step.predicates.empty() &&
        std::all_of(step.predicates.begin(), step.predicates.end(),
                    [](const ExprPtr& p) { return ignoresPosition(*p); }))
        return "/descendant::";  // "//child::x" becomes "/descendant::x"
    if (step.axis == Axis::Attribute) {
        // Only elements have attributes; the root, the context of a "//" that starts a path, is none.
        std::string lead = firstOfAbsolute ? "/descendant::*/" : "/descendant-or-self::*/";
        lead += step.axisWritten ? "attribute::" : "@";
        return lead;
    }
    return std::nullopt;
}

}  // namespace

bool ignoresPosition(const Expr& predicate)
{
    return (predicate.type == Type::Boolean || predicate.type == Type::NodeSet) && !readsPosition(predicate);
}

std::string rewriteForSpeed(const Syntax& syntax)
{
    bool changed = false;
    forEachStep(*syntax.root, [&](const Step& step) {
        // Whether it is the first step of an absolute path does not change whether a step changes.
        changed = changed || fasterLead(step, false);
    });
    if (!changed)
        return std::string(syntax.text);
    PrintHooks hooks;
    hooks.lead = fasterLead;
    std::string result = print(*syntax.root, hooks);
    // The result must parse again; should it not, the expression stays as written.
    if (!parse(result))
        return std::string(syntax.text);
    return result;
}

std::string rewriteForSpeed(std::string_view expression)
{
    const std::optional<Syntax> syntax = parse(expression);
    return syntax ? rewriteForSpeed(*syntax) : std::string(expression);
}

std::optional<LeadingPath> leadingPath(const Syntax& syntax)
{
    // The path whose first token is the expression's first: the leftmost operand all the way down.
    const Expr* path = syntax.root.get();
    while (!path->operands.empty() && path->kind != Expr::Kind::Path && path->kind != Expr::Kind::Filter &&
           path->kind != Expr::Kind::Group && path->kind != Expr::Kind::Function && path->kind != Expr::Kind::Negate)
        path = path->operands.front().get();
    if (path->kind != Expr::Kind::Path || !path->absolute || path->steps.empty() ||
        !path->steps.front().afterDoubleSlash)
        return std::nullopt;
    LeadingPath leading;
    leading.path = path;
    leading.steps = path->steps;
    leading.wholeExpression = path == syntax.root.get();
    const std::size_t firstEnd = path->steps.front().end;
    forEachStep(*syntax.root, [&](const Step& step) {
        if (step.begin < firstEnd)
            return;
        if (step.afterDoubleSlash || step.axis == Axis::Descendant || step.axis == Axis::DescendantOrSelf ||
            step.axis == Axis::Following || step.axis == Axis::Preceding)
            leading.restWalksSubtrees = true;
    });
    return leading;
}

bool mayHoldText(const Expr& expression)
{
    bool found = false;
    forEachStep(expression, [&](const Step& step) {
        found = found || (!step.test.isName() && step.axis != Axis::Attribute && step.axis != Axis::Namespace);
    });
    return found;
}

std::optional<std::string> unboundPrefix(const Syntax& syntax, const std::function<bool(std::string_view)>& isBound)
{
    std::optional<std::string> unbound;
    auto check = [&](std::string_view prefix) {
        if (!unbound && !prefix.empty() && prefix != "xml" && !isBound(prefix))
            unbound = std::string(prefix);
    };
    // In text order: names of steps, functions and variables.
    std::vector<std::pair<std::size_t, std::string_view>> prefixes;
    forEachStep(*syntax.root, [&](const Step& step) { prefixes.emplace_back(step.begin, step.test.prefix); });
    forEachExpr(*syntax.root, [&](const Expr& expr) {
        if (expr.kind == Expr::Kind::Function || expr.kind == Expr::Kind::Variable) {
            const std::size_t colon = expr.text.find(':');
            if (colon != std::string_view::npos)
                prefixes.emplace_back(expr.begin, expr.text.substr(0, colon));
        }
    });
    std::stable_sort(prefixes.begin(), prefixes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, prefix] : prefixes)
        check(prefix);
    return unbound;
}

std::optional<std::string> replaceElementNamesWithoutPrefix(std::string_view expression,
                                                            const std::function<std::string(std::string_view)>& replace)
{
    const std::optional<Syntax> syntax = parse(expression);
    if (!syntax)
        return std::nullopt;
    // The rule report shows the result as the rule to write instead: it is the rule's own text, with only
    // the names replaced where the tree has them.
    std::string result;
    std::size_t at = 0;
    forEachStep(*syntax->root, [&](const Step& step) {
        if (step.test.kind == NodeTest::Kind::Name && step.test.prefix.empty() && step.axis != Axis::Attribute &&
            step.axis != Axis::Namespace) {
            const std::size_t begin = step.testEnd - step.test.local.size();
            result.append(expression.substr(at, begin - at));
            result += replace(step.test.local);
            at = step.testEnd;
        }
    });
    if (at == 0)
        return std::nullopt;
    result.append(expression.substr(at));
    return result;
}

}  // namespace xml::select
