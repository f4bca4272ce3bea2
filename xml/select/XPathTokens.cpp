/*
 * Splits an XPath expression into tokens in one pass from left to right, each token holding only
 * its kind and its byte offsets in the text. One character of lookahead settles the two-character
 * tokens, and the token before settles whether "*" or a name is an operand or an operator. Blanks
 * separate tokens and leave none behind. A character that can start no token, a lone "!" or ":",
 * or an unclosed quote ends the pass with no result at all, not a partial list.
 */
#include "xml/select/XPathTokens.h"

namespace xml::select {

namespace {

// Every byte from 0x80 up counts as a name character, so UTF-8 names pass whole without being
// decoded.
bool isNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool isNameChar(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// After these tokens a "*" is a name test and a name is a name; after any other token it is an operator,
// as XPath 1.0 tells the two apart.
bool operandFollows(const std::vector<Token>& tokens)
{
    // With no token before it, the text must open with an operand. In "* * *" the tokens come out
    // as Star, Operator, Star.
    if (tokens.empty())
        return true;
    switch (tokens.back().kind) {
    case Tok::At:
    case Tok::ColonColon:
    case Tok::LParen:
    case Tok::LBracket:
    case Tok::Comma:
    case Tok::Operator:
    case Tok::Slash:
    case Tok::DoubleSlash: return true;
    default: return false;
    }
}

// Returns the offset just past the name, or `at` itself when no name starts there, which callers
// can test for.
std::size_t scanNcName(std::string_view text, std::size_t at)
{
    if (at >= text.size() || !isNameStart(static_cast<unsigned char>(text[at])))
        return at;
    ++at;
    while (at < text.size() && isNameChar(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

}  // namespace

std::optional<std::vector<Token>> tokenize(std::string_view text)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    // Records the token from `i` and then moves `i` past it, so a length has to be worked out from
    // the old `i`.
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
        case '|':
        case '+':
        // A "-" gets here only outside a name: "a-b" is one Name, while "a - b" is three tokens.
        case '-':
        case '=': add(Tok::Operator, 1); continue;
        case '/': next == '/' ? add(Tok::DoubleSlash, 2) : add(Tok::Slash, 1); continue;
        case '<':
        case '>': add(Tok::Operator, next == '=' ? 2 : 1); continue;
        case '!':
            if (next != '=')
                return std::nullopt;
            add(Tok::Operator, 2);
            continue;
        case ':':
            if (next != ':')
                return std::nullopt;
            add(Tok::ColonColon, 2);
            continue;
        case '*': add(operandFollows(tokens) ? Tok::Star : Tok::Operator, 1); continue;
        case '"':
        case '\'': {
            // Only the same quote character closes the literal, so the other kind may stand inside
            // it. The token's offsets include both quotes.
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
        // Tested before numbers and the single dot, since ".." would otherwise come out as two Dot
        // tokens.
        if (c == '.' && next == '.') {
            add(Tok::DotDot, 2);
            continue;
        }
        if (isDigit(static_cast<unsigned char>(c)) || (c == '.' && isDigit(static_cast<unsigned char>(next)))) {
            std::size_t end = i;
            while (end < text.size() && isDigit(static_cast<unsigned char>(text[end])))
                ++end;
            // The digits on either side of the point may be missing: "5." and ".5" are each one
            // Number.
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
        // For "child::a" this stops at "child", and the next round reads "::" as its own token.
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
        // Where an operator stands, a name is one ("and", "div"): the parser takes those it knows.
        add(operandFollows(tokens) ? Tok::Name : Tok::Operator, end - i);
    }
    // The End token is empty and sits at the text's length; blank text gives this token alone.
    tokens.push_back({Tok::End, text.size(), text.size()});
    return tokens;
}

}  // namespace xml::select
