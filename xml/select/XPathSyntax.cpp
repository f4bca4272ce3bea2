#include "xml/select/XPathSyntax.h"

#include <algorithm>
#include <array>
#include <utility>

namespace xml::select {

namespace {

// Deeper nesting than this, or more operators, is left to libxml2, which has limits of its own: the
// parser recurses into nested expressions, and everything that reads the tree into its operands.
constexpr int kMaxDepth = 200;
constexpr int kMaxOperators = 1000;

constexpr std::array kAxes = {
    std::pair{std::string_view("ancestor"), Axis::Ancestor},
    std::pair{std::string_view("ancestor-or-self"), Axis::AncestorOrSelf},
    std::pair{std::string_view("attribute"), Axis::Attribute},
    std::pair{std::string_view("child"), Axis::Child},
    std::pair{std::string_view("descendant"), Axis::Descendant},
    std::pair{std::string_view("descendant-or-self"), Axis::DescendantOrSelf},
    std::pair{std::string_view("following"), Axis::Following},
    std::pair{std::string_view("following-sibling"), Axis::FollowingSibling},
    std::pair{std::string_view("namespace"), Axis::Namespace},
    std::pair{std::string_view("parent"), Axis::Parent},
    std::pair{std::string_view("preceding"), Axis::Preceding},
    std::pair{std::string_view("preceding-sibling"), Axis::PrecedingSibling},
    std::pair{std::string_view("self"), Axis::Self},
};

bool isNodeType(std::string_view name)
{
    return name == "comment" || name == "text" || name == "processing-instruction" || name == "node";
}

class Parser {
public:
    Parser(std::string_view text, std::vector<Token> tokens) : m_text(text), m_tokens(std::move(tokens)) {}

    // The tree; none where the grammar does not take the text. Each part below gives none (nullptr) for
    // text it does not take, and every part above it gives up with it.
    std::optional<Syntax> run()
    {
        ExprPtr root = orExpr();
        if (!root || peek() != Tok::End)
            return std::nullopt;
        return Syntax{m_text, std::move(root), m_exprs, m_steps};
    }

private:
    // Counts one nesting level while it lives; deeper than kMaxDepth does not fit.
    struct Deeper {
        explicit Deeper(int& depth) : m_depth(depth), fits(++depth <= kMaxDepth) {}
        ~Deeper() { --m_depth; }
        Deeper(const Deeper&) = delete;
        Deeper& operator=(const Deeper&) = delete;
        int& m_depth;
        const bool fits;
    };

    Tok peek(std::size_t ahead = 0) const { return m_tokens[std::min(m_pos + ahead, m_tokens.size() - 1)].kind; }
    const Token& current() const { return m_tokens[std::min(m_pos, m_tokens.size() - 1)]; }
    std::string_view textOf(const Token& token) const { return m_text.substr(token.begin, token.end - token.begin); }
    std::size_t endOfPrevious() const { return m_tokens[m_pos - 1].end; }
    bool accept(Tok kind)
    {
        if (peek() != kind)
            return false;
        ++m_pos;
        return true;
    }
    // The binary operator at the current token when it is one of that level.
    const BinaryOperator* operatorAt(int level) const
    {
        if (peek() != Tok::Operator)
            return nullptr;
        const std::string_view written = textOf(current());
        for (const BinaryOperator& op : kBinaryOperators)
            if (op.level == level && op.spelling == written)
                return &op;
        return nullptr;
    }

    // Each expression and step numbered in the order made: the annotation keeps their notes by number.
    ExprPtr newExpr()
    {
        auto expr = std::make_unique<Expr>();
        expr->id = m_exprs++;
        return expr;
    }

    ExprPtr binary(Expr::Kind kind, Type type, ExprPtr left, ExprPtr right)
    {
        if (!left || !right || ++m_operators > kMaxOperators)
            return nullptr;
        auto expr = newExpr();
        expr->kind = kind;
        expr->type = type;
        expr->begin = left->begin;
        expr->end = right->end;
        expr->operands.push_back(std::move(left));
        expr->operands.push_back(std::move(right));
        return expr;
    }

    ExprPtr orExpr()
    {
        const Deeper deeper(m_depth);
        return deeper.fits ? binaryExpr(0) : nullptr;
    }

    // The operators of that level and the tighter ones, each level's from left to right; unary minus and
    // "|" bind tighter than all others.
    ExprPtr binaryExpr(int level)
    {
        if (level == kUnionLevel)
            return unaryExpr();
        ExprPtr left = binaryExpr(level + 1);
        while (const BinaryOperator* op = left ? operatorAt(level) : nullptr) {
            ++m_pos;
            left = binary(op->kind, op->type, std::move(left), binaryExpr(level + 1));
        }
        return left;
    }

    ExprPtr unaryExpr()
    {
        if (peek() != Tok::Operator || textOf(current()) != "-")
            return unionExpr();
        const Deeper deeper(m_depth);
        if (!deeper.fits)
            return nullptr;
        auto negate = newExpr();
        negate->kind = Expr::Kind::Negate;
        negate->type = Type::Number;
        negate->begin = current().begin;
        ++m_pos;
        ExprPtr operand = unaryExpr();
        if (!operand)
            return nullptr;
        negate->operands.push_back(std::move(operand));
        negate->end = negate->operands.back()->end;
        return negate;
    }

    ExprPtr unionExpr()
    {
        ExprPtr left = pathExpr();
        while (const BinaryOperator* op = left ? operatorAt(kUnionLevel) : nullptr) {
            ++m_pos;
            left = binary(op->kind, op->type, std::move(left), pathExpr());
        }
        return left;
    }

    bool startsFilterExpr() const
    {
        switch (peek()) {
        case Tok::Variable:
        case Tok::LParen:
        case Tok::Literal:
        case Tok::Number: return true;
        case Tok::Name: return peek(1) == Tok::LParen && !isNodeType(textOf(current()));
        default: return false;
        }
    }

    ExprPtr pathExpr()
    {
        if (!startsFilterExpr())
            return locationPath();
        ExprPtr primary = primaryExpr();
        if (!primary || (peek() != Tok::LBracket && peek() != Tok::Slash && peek() != Tok::DoubleSlash))
            return primary;
        auto filter = newExpr();
        filter->kind = Expr::Kind::Filter;
        filter->type = Type::NodeSet;
        filter->begin = primary->begin;
        filter->operands.push_back(std::move(primary));
        while (peek() == Tok::LBracket) {
            filter->predicates.push_back(predicate());
            if (!filter->predicates.back())
                return nullptr;
        }
        if (!relativeSteps(filter->steps))
            return nullptr;
        filter->end = endOfPrevious();
        return filter;
    }

    ExprPtr primaryExpr()
    {
        auto expr = newExpr();
        const Token& token = current();
        expr->begin = token.begin;
        switch (peek()) {
        case Tok::Variable:
            expr->kind = Expr::Kind::Variable;
            expr->text = textOf(token).substr(1);
            ++m_pos;
            break;
        case Tok::Literal:
            expr->kind = Expr::Kind::Literal;
            expr->type = Type::String;
            expr->text = textOf(token).substr(1, token.end - token.begin - 2);
            ++m_pos;
            break;
        case Tok::Number:
            expr->kind = Expr::Kind::Number;
            expr->type = Type::Number;
            expr->text = textOf(token);
            ++m_pos;
            break;
        case Tok::LParen: {
            const Deeper deeper(m_depth);
            ++m_pos;
            expr->kind = Expr::Kind::Group;
            ExprPtr inner = deeper.fits ? orExpr() : nullptr;
            if (!inner || !accept(Tok::RParen))
                return nullptr;
            expr->type = inner->type;
            expr->operands.push_back(std::move(inner));
            break;
        }
        default: {
            const Deeper deeper(m_depth);
            if (!deeper.fits)
                return nullptr;
            expr->kind = Expr::Kind::Function;
            expr->text = textOf(token);
            expr->type = functionType(expr->text);
            m_pos += 2;  // the name and "("
            if (peek() != Tok::RParen) {
                do {
                    expr->operands.push_back(orExpr());
                    if (!expr->operands.back())
                        return nullptr;
                } while (accept(Tok::Comma));
            }
            if (!accept(Tok::RParen))
                return nullptr;
            break;
        }
        }
        expr->end = endOfPrevious();
        return expr;
    }

    ExprPtr locationPath()
    {
        auto path = newExpr();
        path->kind = Expr::Kind::Path;
        path->type = Type::NodeSet;
        path->begin = current().begin;
        if (peek() == Tok::Slash) {
            path->absolute = true;
            ++m_pos;
            if (startsStep()) {
                std::optional<Step> first = step();
                if (!first)
                    return nullptr;
                path->steps.push_back(std::move(*first));
            }
        } else if (peek() == Tok::DoubleSlash) {
            path->absolute = true;
        } else {
            std::optional<Step> first = step();
            if (!first)
                return nullptr;
            path->steps.push_back(std::move(*first));
        }
        if (!relativeSteps(path->steps))
            return nullptr;
        path->end = endOfPrevious();
        return path;
    }

    // Steps each after "/" or "//"; false where one is no step.
    bool relativeSteps(std::vector<Step>& steps)
    {
        while (peek() == Tok::Slash || peek() == Tok::DoubleSlash) {
            const bool doubled = peek() == Tok::DoubleSlash;
            ++m_pos;
            std::optional<Step> next = step();
            if (!next)
                return false;
            next->afterDoubleSlash = doubled;
            steps.push_back(std::move(*next));
        }
        return true;
    }

    bool startsStep() const
    {
        switch (peek()) {
        case Tok::Dot:
        case Tok::DotDot:
        case Tok::At:
        case Tok::Star:
        case Tok::Name: return true;
        default: return false;
        }
    }

    std::optional<Step> step()
    {
        Step result;
        result.id = m_steps++;
        const Token& first = current();
        result.begin = first.begin;
        if (peek() == Tok::Dot || peek() == Tok::DotDot) {
            result.axis = peek() == Tok::Dot ? Axis::Self : Axis::Parent;
            result.abbreviated = true;
            result.test.kind = NodeTest::Kind::Node;
            ++m_pos;
            result.testEnd = result.end = first.end;
            return result;  // XPath 1.0 allows no predicate after "." or ".."
        }
        if (accept(Tok::At)) {
            result.axis = Axis::Attribute;
        } else if (peek() == Tok::Name && peek(1) == Tok::ColonColon) {
            const std::string_view name = textOf(first);
            const auto* axis = std::find_if(kAxes.begin(), kAxes.end(), [&](const auto& a) { return a.first == name; });
            if (axis == kAxes.end())
                return std::nullopt;
            result.axis = axis->second;
            result.axisWritten = true;
            m_pos += 2;
        }
        std::optional<NodeTest> test = nodeTest();
        if (!test)
            return std::nullopt;
        result.test = std::move(*test);
        result.testEnd = endOfPrevious();
        while (peek() == Tok::LBracket) {
            result.predicates.push_back(predicate());
            if (!result.predicates.back())
                return std::nullopt;
        }
        result.end = endOfPrevious();
        return result;
    }

    std::optional<NodeTest> nodeTest()
    {
        NodeTest test;
        if (accept(Tok::Star)) {
            test.kind = NodeTest::Kind::Any;
            return test;
        }
        if (peek() != Tok::Name)
            return std::nullopt;
        const std::string_view name = textOf(current());
        ++m_pos;
        if (peek() != Tok::LParen) {
            const std::size_t colon = name.find(':');
            if (colon == std::string_view::npos) {
                test.kind = NodeTest::Kind::Name;
                test.local = name;
            } else if (name.substr(colon + 1) == "*") {
                test.kind = NodeTest::Kind::AnyInPrefix;
                test.prefix = name.substr(0, colon);
            } else {
                test.kind = NodeTest::Kind::Name;
                test.prefix = name.substr(0, colon);
                test.local = name.substr(colon + 1);
            }
            return test;
        }
        ++m_pos;
        if (name == "comment")
            test.kind = NodeTest::Kind::Comment;
        else if (name == "text")
            test.kind = NodeTest::Kind::Text;
        else if (name == "node")
            test.kind = NodeTest::Kind::Node;
        else if (name == "processing-instruction") {
            test.kind = NodeTest::Kind::ProcessingInstruction;
            if (peek() == Tok::Literal) {
                const std::string_view literal = textOf(current());
                test.target = std::string(literal.substr(1, literal.size() - 2));
                ++m_pos;
            }
        } else {
            return std::nullopt;
        }
        if (!accept(Tok::RParen))
            return std::nullopt;
        return test;
    }

    ExprPtr predicate()
    {
        const Deeper deeper(m_depth);
        if (!deeper.fits || !accept(Tok::LBracket))
            return nullptr;
        ExprPtr expr = orExpr();
        if (!expr || !accept(Tok::RBracket))
            return nullptr;
        return expr;
    }

    std::string_view m_text;
    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    int m_depth = 0;
    int m_operators = 0;
    std::size_t m_exprs = 0;
    std::size_t m_steps = 0;
};

void forEachStepIn(const std::vector<Step>& steps, const std::function<void(const Step&)>& visit)
{
    for (const Step& step : steps) {
        visit(step);
        for (const ExprPtr& predicate : step.predicates)
            forEachStep(*predicate, visit);
    }
}

std::string_view axisName(Axis axis)
{
    const auto* found = std::find_if(kAxes.begin(), kAxes.end(), [&](const auto& a) { return a.second == axis; });
    return found->first;
}

// XPath 1.0 has no escapes: a literal's text holds at most one kind of quote, and the other one encloses it.
void printLiteral(std::string_view text, std::string& out)
{
    const char quote = text.find('\'') == std::string_view::npos ? '\'' : '"';
    out += quote;
    out += text;
    out += quote;
}

class Printer {
public:
    explicit Printer(const PrintHooks& hooks) : m_hooks(hooks) {}

    void expr(const Expr& e, std::string& out) const
    {
        switch (e.kind) {
        case Expr::Kind::Literal: printLiteral(e.text, out); return;
        case Expr::Kind::Number: out += e.text; return;
        case Expr::Kind::Variable:
            out += '$';
            out += e.text;
            return;
        case Expr::Kind::Function:
            out += e.text;
            out += '(';
            for (std::size_t i = 0; i < e.operands.size(); ++i) {
                if (i > 0)
                    out += ", ";
                expr(*e.operands[i], out);
            }
            out += ')';
            return;
        case Expr::Kind::Group:
            out += '(';
            expr(*e.operands.front(), out);
            out += ')';
            return;
        case Expr::Kind::Negate:
            out += '-';
            expr(*e.operands.front(), out);
            return;
        case Expr::Kind::Path:
            if (e.absolute && e.steps.empty())
                out += '/';
            steps(e.steps, e.absolute, e.absolute, out);
            return;
        case Expr::Kind::Filter:
            expr(*e.operands.front(), out);
            predicates(e.predicates, out);
            steps(e.steps, true, false, out);
            return;
        default: break;
        }
        const auto* op = std::find_if(std::begin(kBinaryOperators), std::end(kBinaryOperators),
                                      [&](const BinaryOperator& o) { return o.kind == e.kind; });
        expr(*e.operands[0], out);
        out += ' ';
        out += op->spelling;
        out += ' ';
        expr(*e.operands[1], out);
    }

private:
    // A path's steps; after a primary expression or in an absolute path, the first one has a "/" or "//"
    // before it too.
    void steps(const std::vector<Step>& path, bool separatedFirst, bool absolute, std::string& out) const
    {
        for (std::size_t i = 0; i < path.size(); ++i)
            step(path[i], i > 0 || separatedFirst, absolute && i == 0, out);
    }

    void step(const Step& s, bool separated, bool firstOfAbsolute, std::string& out) const
    {
        if (std::optional<std::string> whole = m_hooks.step ? m_hooks.step(s) : std::nullopt) {
            out += *whole;
            return;
        }
        std::optional<std::string> lead = m_hooks.lead ? m_hooks.lead(s, firstOfAbsolute) : std::nullopt;
        if (lead) {
            out += *lead;
        } else {
            if (separated)
                out += s.afterDoubleSlash ? "//" : "/";
            if (s.abbreviated) {
                out += s.axis == Axis::Self ? "." : "..";
                return;
            }
            if (s.axisWritten) {
                out += axisName(s.axis);
                out += "::";
            } else if (s.axis == Axis::Attribute) {
                out += '@';
            }
        }
        std::optional<std::string> test = m_hooks.test ? m_hooks.test(s) : std::nullopt;
        if (test)
            out += *test;
        else
            nodeTest(s.test, out);
        predicates(s.predicates, out);
    }

    static void nodeTest(const NodeTest& test, std::string& out)
    {
        switch (test.kind) {
        case NodeTest::Kind::Name:
            if (!test.prefix.empty()) {
                out += test.prefix;
                out += ':';
            }
            out += test.local;
            return;
        case NodeTest::Kind::Any: out += '*'; return;
        case NodeTest::Kind::AnyInPrefix:
            out += test.prefix;
            out += ":*";
            return;
        case NodeTest::Kind::Text: out += "text()"; return;
        case NodeTest::Kind::Node: out += "node()"; return;
        case NodeTest::Kind::Comment: out += "comment()"; return;
        case NodeTest::Kind::ProcessingInstruction:
            out += "processing-instruction(";
            if (test.target)
                printLiteral(*test.target, out);
            out += ')';
            return;
        }
    }

    void predicates(const std::vector<ExprPtr>& list, std::string& out) const
    {
        for (const ExprPtr& p : list) {
            out += '[';
            expr(*p, out);
            out += ']';
        }
    }

    const PrintHooks& m_hooks;
};

}  // namespace

std::string print(const Expr& expr, const PrintHooks& hooks)
{
    std::string out;
    Printer(hooks).expr(expr, out);
    return out;
}

Type functionType(std::string_view name)
{
    static constexpr std::array kBoolean = {std::string_view("boolean"),  std::string_view("not"),
                                            std::string_view("true"),     std::string_view("false"),
                                            std::string_view("contains"), std::string_view("starts-with"),
                                            std::string_view("lang")};
    static constexpr std::array kNumber = {
        std::string_view("last"),          std::string_view("position"), std::string_view("count"),
        std::string_view("string-length"), std::string_view("number"),   std::string_view("sum"),
        std::string_view("floor"),         std::string_view("ceiling"),  std::string_view("round")};
    static constexpr std::array kString = {
        std::string_view("local-name"),      std::string_view("namespace-uri"), std::string_view("name"),
        std::string_view("string"),          std::string_view("concat"),        std::string_view("substring-before"),
        std::string_view("substring-after"), std::string_view("substring"),     std::string_view("normalize-space"),
        std::string_view("translate")};
    auto in = [&](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (in(kBoolean))
        return Type::Boolean;
    if (in(kNumber))
        return Type::Number;
    if (in(kString))
        return Type::String;
    if (name == "id")
        return Type::NodeSet;
    return Type::Unknown;
}

bool contextFree(const Expr& expr)
{
    switch (expr.kind) {
    case Expr::Kind::Literal:
    case Expr::Kind::Number:
    case Expr::Kind::Variable: return true;
    case Expr::Kind::Path: return expr.absolute;
    case Expr::Kind::Filter: return contextFree(*expr.operands.front());  // its predicates and steps read the primary
    case Expr::Kind::Function: {
        const std::string_view name = expr.text;
        if (functionType(name) == Type::Unknown || name == "position" || name == "last" || name == "lang")
            return false;
        static constexpr std::array kOfContextNode = {
            std::string_view("string"),       std::string_view("number"),        std::string_view("name"),
            std::string_view("local-name"),   std::string_view("namespace-uri"), std::string_view("normalize-space"),
            std::string_view("string-length")};
        if (expr.operands.empty() &&
            std::find(kOfContextNode.begin(), kOfContextNode.end(), name) != kOfContextNode.end())
            return false;
        break;
    }
    default: break;
    }
    return std::all_of(expr.operands.begin(), expr.operands.end(),
                       [](const ExprPtr& operand) { return contextFree(*operand); });
}

std::optional<Syntax> parse(std::string_view text)
{
    std::optional<std::vector<Token>> tokens = tokenize(text);
    if (!tokens)
        return std::nullopt;
    return Parser(text, std::move(*tokens)).run();
}

void forEachExpr(const Expr& expr, const std::function<void(const Expr&)>& visit)
{
    visit(expr);
    for (const ExprPtr& operand : expr.operands)
        forEachExpr(*operand, visit);
    for (const ExprPtr& predicate : expr.predicates)
        forEachExpr(*predicate, visit);
    for (const Step& step : expr.steps)
        for (const ExprPtr& predicate : step.predicates)
            forEachExpr(*predicate, visit);
}

void forEachStep(const Expr& expr, const std::function<void(const Step&)>& visit)
{
    for (const ExprPtr& operand : expr.operands)
        forEachStep(*operand, visit);
    for (const ExprPtr& predicate : expr.predicates)
        forEachStep(*predicate, visit);
    forEachStepIn(expr.steps, visit);
}

}  // namespace xml::select
