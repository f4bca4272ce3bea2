// The tokens of an XPath 1.0 expression, for its parser (XPathSyntax.h). Private to xml/.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace xml::select {

enum class Tok {
    LParen,
    RParen,
    LBracket,
    RBracket,
    Dot,
    DotDot,
    At,
    Comma,
    ColonColon,
    Slash,
    DoubleSlash,
    Operator,  // "=", "-", "|" and the like, and "*" or a name where an operator stands (XPathSyntax.h knows which)
    Star,      // "*" as a name test
    Name,      // NCName, QName or prefix:*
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

// The tokens of the text, ending with End; none for text that holds something no expression can.
std::optional<std::vector<Token>> tokenize(std::string_view text);

}  // namespace xml::select
