// The reasons libxml2 gives for a document that does not load, as the program shows them.
#pragma once

#include <string>

namespace xml {

// One error as libxml2 reports it, copied out of its record (which lives only as long as the report).
struct ParserError {
    int domain = 0;
    int code = 0;
    std::string message;  // libxml2's English text
    std::string str1, str2, str3;
    int int1 = 0;
    int line = 0;
    int column = 0;  // 0 when unknown
};

// The reason on one line of UTF-8: German for the common failures, followed by the line and, where known,
// the column; libxml2's English text for the rest, since a German text that does not fit would mislead.
// `line` is the line the message names (the parser's current one when the error itself knows none).
std::string parserReason(const ParserError& error, int line);

}  // namespace xml
