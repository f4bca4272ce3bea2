#include "xml/XPathRewrite.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace xml {

namespace {

// ---- Tokens ----

enum class Tok {
    LParen, RParen, LBracket, RBracket, Dot, DotDot, At, Comma, ColonColon,
    Slash, DoubleSlash, Pipe, Plus, Minus, Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual,
    Multiply,      // "*" where an operator stands
    Star,          // "*" as a name test
    OperatorName,  // and, or, div, mod where an operator stands
    Name,          // NCName, QName or prefix:*
    Literal,
    Number,
    Variable,
    End,
};

struct Token {
    Tok kind;
    std::size_t begin;
    std::size_t end;
};

bool isNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool isNameChar(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// After these tokens a "*" is a name test and a name is a name; after any other token it is an operator,
// as XPath 1.0 tells the two apart.
bool operandFollows(const std::vector<Token>& tokens)
{
    if (tokens.empty())
        return true;
    switch (tokens.back().kind) {
    case Tok::At: case Tok::ColonColon: case Tok::LParen: case Tok::LBracket: case Tok::Comma:
    case Tok::OperatorName: case Tok::Multiply: case Tok::Slash: case Tok::DoubleSlash: case Tok::Pipe:
    case Tok::Plus: case Tok::Minus: case Tok::Equal: case Tok::NotEqual: case Tok::Less: case Tok::LessEqual:
    case Tok::Greater: case Tok::GreaterEqual:
        return true;
    default:
        return false;
    }
}

std::size_t scanNcName(std::string_view text, std::size_t at)
{
    if (at >= text.size() || !isNameStart(static_cast<unsigned char>(text[at])))
        return at;
    ++at;
    while (at < text.size() && isNameChar(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

std::optional<std::vector<Token>> tokenize(std::string_view text)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    auto add = [&](Tok kind, std::size_t length) {
        tokens.push_back({kind, i, i + length});
        i += length;
    };
    while (true) {
        while (i < text.size() && isSpace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= text.size())
            break;
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (c) {
        case '(': add(Tok::LParen, 1); continue;
        case ')': add(Tok::RParen, 1); continue;
        case '[': add(Tok::LBracket, 1); continue;
        case ']': add(Tok::RBracket, 1); continue;
        case '@': add(Tok::At, 1); continue;
        case ',': add(Tok::Comma, 1); continue;
        case '|': add(Tok::Pipe, 1); continue;
        case '+': add(Tok::Plus, 1); continue;
        case '-': add(Tok::Minus, 1); continue;
        case '=': add(Tok::Equal, 1); continue;
        case '/': next == '/' ? add(Tok::DoubleSlash, 2) : add(Tok::Slash, 1); continue;
        case '<': next == '=' ? add(Tok::LessEqual, 2) : add(Tok::Less, 1); continue;
        case '>': next == '=' ? add(Tok::GreaterEqual, 2) : add(Tok::Greater, 1); continue;
        case '!':
            if (next != '=')
                return std::nullopt;
            add(Tok::NotEqual, 2);
            continue;
        case ':':
            if (next != ':')
                return std::nullopt;
            add(Tok::ColonColon, 2);
            continue;
        case '*': add(operandFollows(tokens) ? Tok::Star : Tok::Multiply, 1); continue;
        case '"':
        case '\'': {
            const std::size_t close = text.find(c, i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            add(Tok::Literal, close + 1 - i);
            continue;
        }
        case '$': {
            std::size_t end = scanNcName(text, i + 1);
            if (end == i + 1)
                return std::nullopt;
            if (end + 1 < text.size() && text[end] == ':' && isNameStart(static_cast<unsigned char>(text[end + 1])))
                end = scanNcName(text, end + 1);
            add(Tok::Variable, end - i);
            continue;
        }
        default: break;
        }
        if (c == '.' && next == '.') {
            add(Tok::DotDot, 2);
            continue;
        }
        if (isDigit(static_cast<unsigned char>(c)) || (c == '.' && isDigit(static_cast<unsigned char>(next)))) {
            std::size_t end = i;
            while (end < text.size() && isDigit(static_cast<unsigned char>(text[end])))
                ++end;
            if (end < text.size() && text[end] == '.') {
                ++end;
                while (end < text.size() && isDigit(static_cast<unsigned char>(text[end])))
                    ++end;
            }
            add(Tok::Number, end - i);
            continue;
        }
        if (c == '.') {
            add(Tok::Dot, 1);
            continue;
        }
        if (!isNameStart(static_cast<unsigned char>(c)))
            return std::nullopt;
        std::size_t end = scanNcName(text, i);
        // A prefix: "p:name" or "p:*", but not "axis::".
        if (end + 1 < text.size() && text[end] == ':' && text[end + 1] != ':') {
            if (text[end + 1] == '*')
                end += 2;
            else if (isNameStart(static_cast<unsigned char>(text[end + 1])))
                end = scanNcName(text, end + 1);
            else
                return std::nullopt;
        }
        const std::string_view word = text.substr(i, end - i);
        const bool isOperatorWord = word == "and" || word == "or" || word == "div" || word == "mod";
        add(isOperatorWord && !operandFollows(tokens) ? Tok::OperatorName : Tok::Name, end - i);
    }
    tokens.push_back({Tok::End, text.size(), text.size()});
    return tokens;
}

// ---- Parser ----

enum class Type { Boolean, Number, String, NodeSet, Unknown };

struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string replacement;
};

struct SyntaxError {};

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

    bool startsFilterExpr() const
    {
        switch (peek()) {
        case Tok::Variable: case Tok::LParen: case Tok::Literal: case Tok::Number: return true;
        case Tok::Name: return peek(1) == Tok::LParen && !isNodeType(textOf(current()));
        default: return false;
        }
    }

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
            step(DoubleSlash{m_pos++, true});
            relativeLocationPath();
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

    void step(DoubleSlash before)
    {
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
        const Test test = nodeTest(axis != Axis::Attribute && axis != Axis::Namespace);
        bool allSafe = true;
        bool anyPredicate = false;
        while (peek() == Tok::LBracket) {
            anyPredicate = true;
            allSafe = predicate() && allSafe;
        }
        if (!before.token)
            return;
        const Token& slashes = m_tokens[*before.token];
        if (axis == Axis::Child && test == Test::ElementOrText && anyPredicate && allSafe) {
            std::size_t end = slashes.end;
            if (explicitAxis)  // "//child::x" becomes "/descendant::x"
                end = m_tokens[*explicitAxis + 1].end;
            m_edits.push_back({slashes.begin, end, "/descendant::"});
        } else if (axis == Axis::Attribute) {
            // Only elements have attributes; the root, the context of a "//" that starts a path, is none.
            m_edits.push_back({slashes.begin, slashes.end, before.absolute ? "/descendant::*/" : "/descendant-or-self::*/"});
        }
    }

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
            if (namesElements && name.find(':') == std::string_view::npos)
                m_elementNames.push_back(token);
            return Test::ElementOrText;
        }
        if (!isNodeType(name))
            throw SyntaxError{};
        ++m_pos;
        if (name == "processing-instruction")
            accept(Tok::Literal);
        expect(Tok::RParen);
        return name == "text" ? Test::ElementOrText : Test::Other;
    }

    // Parses "[expr]"; true when the predicate keeps or drops each node whatever its position.
    bool predicate()
    {
        expect(Tok::LBracket);
        m_frames.push_back({});
        const Type type = expr();
        const Frame frame = m_frames.back();
        m_frames.pop_back();
        expect(Tok::RBracket);
        return (type == Type::Boolean || type == Type::NodeSet) && !frame.positional;
    }

    std::string_view m_text;
    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    std::vector<Frame> m_frames;
    std::vector<Edit> m_edits;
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

std::optional<std::vector<Edit>> editsFor(std::string_view expression)
{
    std::optional<Parser> parser = parse(expression);
    if (!parser)
        return std::nullopt;
    return std::move(parser->edits());
}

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
