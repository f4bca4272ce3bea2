/*
 * Parses an XPath expression by recursive descent over its tokens and gathers facts on the way:
 * text edits that turn "//" steps into cheaper axes, the element names without prefix, and a
 * description of a "//" path that opens the expression. No tree is built; the expression methods
 * return a result type, from which predicate() decides whether position matters. rewriteForSpeed()
 * and replaceUnprefixedElementNames() run the parser and splice replacements into the original
 * text with applyEdits(), while leadingPath() returns the description. A Parser serves one
 * expression and is run once, since its position and findings are not reset.
 */
#include "xml/XPathRewrite.h"

#include "xml/XPathTokens.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace xml {

namespace {

using xpath::Tok;
using xpath::Token;
using xpath::tokenize;

// ---- Parser ----

enum class Type { Boolean, Number, String, NodeSet, Unknown };

// Replaces the bytes from begin up to, but not including, end. Offsets refer to the original
// expression, so edits stay valid however many are collected.
struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string replacement;
};

// Thrown inside Parser and caught in parse() and leadingPath(), so callers of the public functions
// see an empty result or the unchanged expression instead.
struct SyntaxError {};

// Separates core functions from extension functions: a name missing here, and not matched earlier
// in functionType(), counts as Unknown and blocks edits that depend on position.
constexpr std::array kCoreFunctions = {
    std::string_view("last"), std::string_view("position"), std::string_view("count"), std::string_view("id"),
    std::string_view("local-name"), std::string_view("namespace-uri"), std::string_view("name"),
    std::string_view("string"), std::string_view("concat"), std::string_view("starts-with"),
    std::string_view("contains"), std::string_view("substring-before"), std::string_view("substring-after"),
    std::string_view("substring"), std::string_view("string-length"), std::string_view("normalize-space"),
    std::string_view("translate"), std::string_view("boolean"), std::string_view("not"), std::string_view("true"),
    std::string_view("false"), std::string_view("lang"), std::string_view("number"), std::string_view("sum"),
    std::string_view("floor"), std::string_view("ceiling"), std::string_view("round"),
};

// The result type tells predicate() whether "[f()]" could be a position test: "[count(b)]" is a
// number and means position() = count(b), whereas "[not(b)]" is a plain condition. Core names left
// over after the first three tests return strings.
Type functionType(std::string_view name)
{
    if (name == "boolean" || name == "not" || name == "true" || name == "false" || name == "contains" ||
        name == "starts-with" || name == "lang")
        return Type::Boolean;
    if (name == "id")
        return Type::NodeSet;
    if (name == "last" || name == "position" || name == "count" || name == "string-length" || name == "number" ||
        name == "sum" || name == "floor" || name == "ceiling" || name == "round")
        return Type::Number;
    if (std::find(kCoreFunctions.begin(), kCoreFunctions.end(), name) != kCoreFunctions.end())
        return Type::String;
    return Type::Unknown;
}

// These names before "(" form a node test, not a function call; both startsFilterExpr() and
// nodeTest() depend on the distinction.
bool isNodeType(std::string_view name)
{
    return name == "comment" || name == "text" || name == "processing-instruction" || name == "node";
}

class Parser {
public:
    Parser(std::string_view text, std::vector<Token> tokens) : m_text(text), m_tokens(std::move(tokens)) {}

    // Parses the whole text; throws SyntaxError when it is no complete expression.
    void run()
    {
        expr();
        if (peek() != Tok::End)
            throw SyntaxError{};
    }

    // The edits that make the expression faster.
    std::vector<Edit>& edits() { return m_edits; }
    // The element name tests without prefix, in text order.
    const std::vector<Token>& unprefixedElementNames() const { return m_elementNames; }

private:
    // What a predicate's expression uses of its own context, beyond the context node.
    struct Frame {
        bool positional = false;  // position(), last() or a function that might read them
    };

    // Looking ahead past the end yields the last token again, so lookahead needs no bounds check
    // of its own. The list must not be empty, and run() expects it to close with Tok::End.
    Tok peek(std::size_t ahead = 0) const { return m_tokens[std::min(m_pos + ahead, m_tokens.size() - 1)].kind; }
    const Token& current() const { return m_tokens[m_pos]; }
    std::string_view textOf(const Token& token) const { return m_text.substr(token.begin, token.end - token.begin); }
    void expect(Tok kind)
    {
        if (peek() != kind)
            throw SyntaxError{};
        ++m_pos;
    }
    bool accept(Tok kind)
    {
        if (peek() != kind)
            return false;
        ++m_pos;
        return true;
    }

    // From here down, each level parses operands with the next tighter one. Without an operator
    // the operand's type passes through unchanged, so "[a]" stays a node set and "[2]" a number;
    // with one, the operator alone fixes the type.
    Type expr() { return orExpr(); }

    Type orExpr()
    {
        Type type = andExpr();
        while (peek() == Tok::OperatorName && textOf(current()) == "or") {
            ++m_pos;
            andExpr();
            type = Type::Boolean;
        }
        return type;
    }

    Type andExpr()
    {
        Type type = equalityExpr();
        while (peek() == Tok::OperatorName && textOf(current()) == "and") {
            ++m_pos;
            equalityExpr();
            type = Type::Boolean;
        }
        return type;
    }

    // A comparison is Boolean even when it reads the position: "[position() = 2]" gets its warning
    // from the frame's flag, not from the type.
    Type equalityExpr()
    {
        Type type = relationalExpr();
        while (accept(Tok::Equal) || accept(Tok::NotEqual)) {
            relationalExpr();
            type = Type::Boolean;
        }
        return type;
    }

    Type relationalExpr()
    {
        Type type = additiveExpr();
        while (accept(Tok::Less) || accept(Tok::LessEqual) || accept(Tok::Greater) || accept(Tok::GreaterEqual)) {
            additiveExpr();
            type = Type::Boolean;
        }
        return type;
    }

    Type additiveExpr()
    {
        Type type = multiplicativeExpr();
        while (accept(Tok::Plus) || accept(Tok::Minus)) {
            multiplicativeExpr();
            type = Type::Number;
        }
        return type;
    }

    Type multiplicativeExpr()
    {
        Type type = unaryExpr();
        while (peek() == Tok::Multiply ||
               (peek() == Tok::OperatorName && (textOf(current()) == "div" || textOf(current()) == "mod"))) {
            ++m_pos;
            unaryExpr();
            type = Type::Number;
        }
        return type;
    }

    // The minus applies to a whole union, so "-a|b" negates (a|b). The recursion accepts repeated
    // signs such as "--1".
    Type unaryExpr()
    {
        if (accept(Tok::Minus)) {
            unaryExpr();
            return Type::Number;
        }
        return unionExpr();
    }

    Type unionExpr()
    {
        Type type = pathExpr();
        while (accept(Tok::Pipe)) {
            pathExpr();
            type = Type::NodeSet;
        }
        return type;
    }

    // Needs one token of lookahead: "count(" starts a function call, but "text(" starts a step,
    // and a name without "(" is a step as well.
    bool startsFilterExpr() const
    {
        switch (peek()) {
        case Tok::Variable: case Tok::LParen: case Tok::Literal: case Tok::Number: return true;
        case Tok::Name: return peek(1) == Tok::LParen && !isNodeType(textOf(current()));
        default: return false;
        }
    }

    // Predicates on a filter expression, as in "(//a)[1]", are parsed for the edits and names
    // inside them; their own result is ignored, because no "//" directly before them is rewritten
    // on their account.
    Type pathExpr()
    {
        if (!startsFilterExpr())
            return locationPath();
        Type type = primaryExpr();
        while (peek() == Tok::LBracket) {
            predicate();
            type = Type::NodeSet;
        }
        if (peek() == Tok::Slash || peek() == Tok::DoubleSlash) {
            relativeLocationPath();
            type = Type::NodeSet;
        }
        return type;
    }

    // Call this after startsFilterExpr() has returned true: what remains below the switch is then
    // a function name followed by "(". A variable is Unknown because its value is not known before
    // evaluation, so "[$n]" may be a position. Parentheses keep the inner type, so "[(1)]" is
    // still a number.
    Type primaryExpr()
    {
        switch (peek()) {
        case Tok::Variable: ++m_pos; return Type::Unknown;
        case Tok::Literal: ++m_pos; return Type::String;
        case Tok::Number: ++m_pos; return Type::Number;
        case Tok::LParen: {
            ++m_pos;
            Type type = expr();
            expect(Tok::RParen);
            return type;
        }
        default: break;
        }
        const std::string_view name = textOf(current());
        ++m_pos;
        expect(Tok::LParen);
        if (peek() != Tok::RParen) {
            // Arguments are parsed in the frame of the enclosing predicate, so position() inside
            // "[contains(., position())]" marks that predicate.
            expr();
            while (accept(Tok::Comma))
                expr();
        }
        expect(Tok::RParen);
        const Type type = functionType(name);
        // An unknown (extension) function may read the context position; position() and last() do.
        if (!m_frames.empty() && (type == Type::Unknown || name == "position" || name == "last"))
            m_frames.back().positional = true;
        return type;
    }

    // A lone "/" is complete and selects the root, so a step after it is optional; after "//" a
    // step is required.
    Type locationPath()
    {
        if (peek() == Tok::Slash) {
            ++m_pos;
            if (startsStep()) {
                step({});
                relativeLocationPath();
            }
            return Type::NodeSet;
        }
        if (peek() == Tok::DoubleSlash) {
            // The path that opens the whole expression is described step by step (leadingPath).
            const bool leading = m_pos == 0 && m_frames.empty() && m_describe;
            // Token 0 is required, so "(//a)" and the second path of "//a | //b" are not
            // described.
            m_recording = leading;
            // Passes the index of the "//" token and moves past it in the same expression.
            step(DoubleSlash{m_pos++, true});
            relativeLocationPath();
            if (leading) {
                m_recording = false;
                // Tested after the last step: for "//a/b" the next token is End, for "//a | //b"
                // it is the pipe and the flag becomes false.
                m_leading.wholeExpression = peek() == Tok::End;
            }
            return Type::NodeSet;
        }
        step({});
        relativeLocationPath();
        return Type::NodeSet;
    }

    // The "//" before a step: its token, and whether it starts an absolute path (the root is its context).
    struct DoubleSlash {
        std::optional<std::size_t> token;
        bool absolute = false;
    };

    // Steps after a first step or a filter expression, each after "/" or "//".
    void relativeLocationPath()
    {
        while (peek() == Tok::Slash || peek() == Tok::DoubleSlash) {
            const bool doubled = peek() == Tok::DoubleSlash;
            const std::size_t slashes = m_pos++;
            step(doubled ? DoubleSlash{slashes, false} : DoubleSlash{});
        }
    }

    bool startsStep() const
    {
        switch (peek()) {
        case Tok::Dot: case Tok::DotDot: case Tok::At: case Tok::Star: case Tok::Name: return true;
        default: return false;
        }
    }

    // Namespace nodes, like attributes, are not elements: an unprefixed name test on their axis means a
    // local name already.
    enum class Axis { Child, Attribute, Namespace, Other };
    // Node tests by what they can match. The descendant axis may walk into the document type and find
    // comments and processing instructions there that "//" does not find; elements and text never stand
    // there (see the header).
    enum class Test { ElementOrText, Other };

    // Parses one step and, when "//" stands before it, decides on an edit. `before` carries the
    // index of that token, or nothing after a single "/" or for a path's first step.
    void step(DoubleSlash before)
    {
        // Paths inside predicates run with a frame open, so they add no steps to the description.
        // That is also why steps.back() further down still means this step.
        const bool record = m_recording && m_frames.empty();
        if (record)
            m_leading.steps.push_back({});
        // The abbreviated steps take neither node test nor predicate, and a "//" before them is
        // left as written.
        if (accept(Tok::Dot) || accept(Tok::DotDot))
            return;
        Axis axis = Axis::Child;
        std::optional<std::size_t> explicitAxis;  // the axis name token when "name::" is written
        if (accept(Tok::At)) {
            axis = Axis::Attribute;
        } else if (peek() == Tok::Name && peek(1) == Tok::ColonColon) {
            const std::string_view name = textOf(current());
            if (name != "ancestor" && name != "ancestor-or-self" && name != "attribute" && name != "child" &&
                name != "descendant" && name != "descendant-or-self" && name != "following" &&
                name != "following-sibling" && name != "namespace" && name != "parent" && name != "preceding" &&
                name != "preceding-sibling" && name != "self")
                throw SyntaxError{};
            axis = name == "child"       ? Axis::Child
                   : name == "attribute" ? Axis::Attribute
                   : name == "namespace" ? Axis::Namespace
                                         : Axis::Other;
            explicitAxis = m_pos;
            m_pos += 2;
        }
        const std::size_t testBegin = m_pos;
        // On the attribute and namespace axes a plain name is no element name, so nodeTest() is
        // told not to collect it.
        const Test test = nodeTest(axis != Axis::Attribute && axis != Axis::Namespace);
        const std::size_t testEnd = m_tokens[m_pos - 1].end;
        bool allSafe = true;
        bool anyPredicate = false;
        while (peek() == Tok::LBracket) {
            anyPredicate = true;
            // predicate() has to come first: with the operands swapped, one false result would
            // skip the parsing, leave "[" as the current token and loop forever.
            allSafe = predicate() && allSafe;
        }
        if (record) {
            PathStep& described = m_leading.steps.back();
            // A test that fits none of these branches, such as one on the parent axis, leaves the
            // test at its default.
            if (axis == Axis::Child)
                describeTest(testBegin, described);
            else if (axis == Axis::Attribute && (m_tokens[testBegin].kind == Tok::Star ||
                                                 (m_tokens[testBegin].kind == Tok::Name && m_tokens[testBegin + 1].kind != Tok::LParen))) {
                described.test = PathStep::Test::Attribute;
                described.name = std::string(textOf(m_tokens[testBegin]));
            }
            described.afterDoubleSlash = before.token.has_value();
            described.hasPredicates = anyPredicate;
            described.predicatesIgnorePosition = allSafe;
            // In "//a[b]/c" the first step has testEnd 3, just after the name, and end 6, just
            // after the predicate.
            described.testEnd = testEnd;
            described.end = m_tokens[m_pos - 1].end;
        }
        if (!before.token)
            return;
        const Token& slashes = m_tokens[*before.token];
        // Position must not matter: "//a[1]" selects the first a child of each parent,
        // "/descendant::a[1]" just the first a of the document. "//a[b]" has no such dependency
        // and becomes "/descendant::a[b]".
        if (axis == Axis::Child && test == Test::ElementOrText && anyPredicate && allSafe) {
            std::size_t end = slashes.end;
            // The token after the axis name is "::", so the edit swallows both: "//child::a[b]"
            // becomes "/descendant::a[b]".
            if (explicitAxis)  // "//child::x" becomes "/descendant::x"
                end = m_tokens[*explicitAxis + 1].end;
            m_edits.push_back({slashes.begin, end, "/descendant::"});
        } else if (axis == Axis::Attribute) {
            // Only elements have attributes; the root, the context of a "//" that starts a path, is none.
            m_edits.push_back({slashes.begin, slashes.end, before.absolute ? "/descendant::*/" : "/descendant-or-self::*/"});
        }
    }

    // What the node test starting at token `at` selects on the child axis.
    void describeTest(std::size_t at, PathStep& described) const
    {
        const Token& token = m_tokens[at];
        if (token.kind == Tok::Star) {
            described.test = PathStep::Test::AnyElement;
            return;
        }
        if (token.kind != Tok::Name)
            return;
        const std::string_view name = textOf(token);
        if (m_tokens[at + 1].kind != Tok::LParen) {
            if (name.back() != '*') {  // not "prefix:*"
                described.test = PathStep::Test::Name;
                // The name is stored as written, a prefix included: "p:a" stays "p:a".
                described.name = std::string(name);
            }
            return;
        }
        if (name == "comment") {
            described.test = PathStep::Test::Comment;
        } else if (name == "processing-instruction") {
            described.test = PathStep::Test::ProcessingInstruction;
            if (m_tokens[at + 2].kind == Tok::Literal) {
                const std::string_view literal = textOf(m_tokens[at + 2]);
                // Strips the quotes: processing-instruction('x') gives the target x.
                described.target = std::string(literal.substr(1, literal.size() - 2));
            }
        }
    }

    // Accepts "*", a name, or a node type with parentheses. Names are collected before the step's
    // predicates are parsed, which keeps the list in text order.
    Test nodeTest(bool namesElements)
    {
        if (accept(Tok::Star))
            return Test::ElementOrText;
        if (peek() != Tok::Name)
            throw SyntaxError{};
        const Token& token = current();
        const std::string_view name = textOf(token);
        ++m_pos;
        if (peek() != Tok::LParen) {
            // A colon means the name has a prefix, so both "p:a" and "p:*" are passed over.
            if (namesElements && name.find(':') == std::string_view::npos)
                m_elementNames.push_back(token);
            return Test::ElementOrText;
        }
        // A function call cannot be a step: "/count(a)" ends here as a syntax error.
        if (!isNodeType(name))
            throw SyntaxError{};
        ++m_pos;
        if (name == "processing-instruction")
            accept(Tok::Literal);
        expect(Tok::RParen);
        // node() counts as Other because it matches comments and processing instructions too.
        return name == "text" ? Test::ElementOrText : Test::Other;
    }

    // Parses "[expr]"; true when the predicate keeps or drops each node whatever its position.
    bool predicate()
    {
        expect(Tok::LBracket);
        // One frame per open predicate. In "a[b[position() = 1]]" the inner frame takes the flag
        // and the outer predicate stays independent of position.
        m_frames.push_back({});
        const Type type = expr();
        const Frame frame = m_frames.back();
        m_frames.pop_back();
        expect(Tok::RBracket);
        // A number is compared with the position, and an Unknown result might be a number, so both
        // give false. Strings are refused as well.
        return (type == Type::Boolean || type == Type::NodeSet) && !frame.positional;
    }

public:
    // Parses the whole expression and describes the path it starts with.
    LeadingPath describe()
    {
        // Must be set before run(), because locationPath() reads it when it meets the first token.
        m_describe = true;
        run();
        // No steps were recorded, so the expression does not open with "//".
        if (m_leading.steps.empty())
            return m_leading;
        // Whether anything after the first step walks whole subtrees.
        const std::size_t firstEnd = m_leading.steps.front().end;
        // Stops before the closing token, which keeps the i + 1 lookup valid. The scan covers the
        // whole rest of the expression, not just the path: "//a/b[.//c]" and "//a | //b" set the
        // flag, while "//a[.//b]/c" does not, since that "//" lies inside the first step.
        for (std::size_t i = 0; i + 1 < m_tokens.size(); ++i) {
            const Token& token = m_tokens[i];
            if (token.begin < firstEnd)
                continue;
            if (token.kind == Tok::DoubleSlash)
                m_leading.restWalksSubtrees = true;
            // The "::" requirement keeps an element that happens to be called "following" from
            // counting as an axis.
            if (token.kind == Tok::Name && m_tokens[i + 1].kind == Tok::ColonColon) {
                const std::string_view axis = textOf(token);
                if (axis == "descendant" || axis == "descendant-or-self" || axis == "following" || axis == "preceding")
                    m_leading.restWalksSubtrees = true;
            }
        }
        return m_leading;
    }

private:
    // A view into the caller's expression, to which the token offsets refer; the text must outlive
    // the parser, including one returned by parse().
    std::string_view m_text;
    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    std::vector<Frame> m_frames;
    // In the order the steps finish, not in text order: for "//a[.//b[c]]" the inner edit at
    // offset 5 is added before the outer one at offset 0.
    std::vector<Edit> m_edits;
    bool m_describe = false;
    bool m_recording = false;
    LeadingPath m_leading;
    std::vector<Token> m_elementNames;
};

// The parsed expression, or none when the text is no complete expression.
std::optional<Parser> parse(std::string_view expression)
{
    std::optional<std::vector<Token>> tokens = tokenize(expression);
    if (!tokens)
        return std::nullopt;
    Parser parser(expression, std::move(*tokens));
    try {
        parser.run();
    } catch (const SyntaxError&) {
        return std::nullopt;
    }
    return parser;
}

// None means the expression does not parse; an empty list means it parses but has nothing to speed
// up.
std::optional<std::vector<Edit>> editsFor(std::string_view expression)
{
    std::optional<Parser> parser = parse(expression);
    if (!parser)
        return std::nullopt;
    return std::move(parser->edits());
}

// The ranges must not overlap, or edit.begin - at would wrap around. Parser edits meet this
// because each covers its own "//" token and at most the axis name after it. Sorting is needed
// since edits of nested predicates arrive first.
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

}  // namespace

// Creates its own Parser instead of calling parse(), because describe() has to switch the
// recording on before the text is parsed. An expression such as "/a//b" parses but yields none, as
// it does not open with "//".
std::optional<LeadingPath> leadingPath(std::string_view expression)
{
    std::optional<std::vector<Token>> tokens = tokenize(expression);
    if (!tokens)
        return std::nullopt;
    try {
        LeadingPath path = Parser(expression, std::move(*tokens)).describe();
        if (path.steps.empty())
            return std::nullopt;
        return path;
    } catch (const SyntaxError&) {
        return std::nullopt;
    }
}

std::string rewriteForSpeed(std::string_view expression)
{
    std::optional<std::vector<Edit>> edits = editsFor(expression);
    if (!edits || edits->empty())
        return std::string(expression);
    const std::string result = applyEdits(expression, std::move(*edits));
    // The result must parse again; should it not, the expression stays as written.
    if (!editsFor(result))
        return std::string(expression);
    return result;
}

std::optional<std::string> replaceUnprefixedElementNames(std::string_view expression,
                                                          const std::function<std::string(std::string_view)>& replace)
{
    std::optional<Parser> parser = parse(expression);
    if (!parser || parser->unprefixedElementNames().empty())
        return std::nullopt;
    std::vector<Edit> edits;
    for (const Token& name : parser->unprefixedElementNames())
        edits.push_back({name.begin, name.end, replace(expression.substr(name.begin, name.end - name.begin))});
    return applyEdits(expression, std::move(edits));
}

}  // namespace xml
