#include "xml/select/XPathRewrite.h"

#include <algorithm>
#include <utility>

namespace xml::select {

namespace {

struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string replacement;
};

std::string applyEdits(std::string_view expression, std::vector<Edit> edits)
{
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string result;
    std::size_t at = 0;
    for (const Edit& edit : edits) {
        result.append(expression.substr(at, edit.begin - at));
        result += edit.replacement;
        at = edit.end;
    }
    result.append(expression.substr(at));
    return result;
}

// Whether the expression reads its context's position or size: position(), last() or a function that
// might. Predicates inside it have contexts of their own and are not looked into.
bool readsPosition(const Expr& expr)
{
    if (expr.kind == Expr::Kind::Function &&
        (expr.type == Type::Unknown || expr.text == "position" || expr.text == "last"))
        return true;
    return std::any_of(expr.operands.begin(), expr.operands.end(), [](const ExprPtr& e) { return readsPosition(*e); });
}

// The steps of every path and filter expression, each with whether it is the first step of an absolute path.
void forEachPathStep(const Expr& root, const std::function<void(const Step&, bool firstOfAbsolute)>& visit)
{
    forEachExpr(root, [&](const Expr& expr) {
        for (std::size_t i = 0; i < expr.steps.size(); ++i)
            visit(expr.steps[i], i == 0 && expr.kind == Expr::Kind::Path && expr.absolute);
    });
}

std::vector<Edit> speedEdits(const Syntax& syntax)
{
    std::vector<Edit> edits;
    forEachPathStep(*syntax.root, [&](const Step& step, bool firstOfAbsolute) {
        if (!step.afterDoubleSlash)
            return;
        const bool elementOrText = step.test.isName() || step.test.kind == NodeTest::Kind::Text;
        if (step.axis == Axis::Child && elementOrText && !step.predicates.empty() &&
            std::all_of(step.predicates.begin(), step.predicates.end(),
                        [](const ExprPtr& p) { return ignoresPosition(*p); })) {
            // "//child::x" becomes "/descendant::x"
            edits.push_back(
                {step.separatorBegin, step.axisWritten ? step.axisEnd : step.separatorEnd, "/descendant::"});
        } else if (step.axis == Axis::Attribute) {
            // Only elements have attributes; the root, the context of a "//" that starts a path, is none.
            edits.push_back({step.separatorBegin, step.separatorEnd,
                             firstOfAbsolute ? "/descendant::*/" : "/descendant-or-self::*/"});
        }
    });
    return edits;
}

}  // namespace

bool ignoresPosition(const Expr& predicate)
{
    return (predicate.type == Type::Boolean || predicate.type == Type::NodeSet) && !readsPosition(predicate);
}

std::string rewriteForSpeed(const Syntax& syntax)
{
    std::vector<Edit> edits = speedEdits(syntax);
    if (edits.empty())
        return std::string(syntax.text);
    std::string result = applyEdits(syntax.text, std::move(edits));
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
    std::vector<Edit> edits;
    forEachStep(*syntax->root, [&](const Step& step) {
        if (step.test.kind == NodeTest::Kind::Name && step.test.prefix.empty() && step.axis != Axis::Attribute &&
            step.axis != Axis::Namespace) {
            const std::size_t begin = step.testEnd - step.test.local.size();
            edits.push_back({begin, step.testEnd, replace(step.test.local)});
        }
    });
    if (edits.empty())
        return std::nullopt;
    return applyEdits(expression, std::move(edits));
}

}  // namespace xml::select
