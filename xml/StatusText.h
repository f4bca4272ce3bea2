// Text from documents, files and the control file on its way into a status text. A status text is UTF-8
// and breaks lines with CR LF only, whatever bytes a document or a file name holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace xml {

// The code point of the UTF-8 sequence at `at` and the number of its bytes, or -1 when the byte at `at`
// starts no valid sequence (a stray byte, an overlong form, a surrogate, a value past U+10FFFF).
char32_t decodeUtf8(std::string_view text, std::size_t at, std::size_t& length);

// The bytes as UTF-8: valid sequences stay, every other byte is read as Windows-1252 (a file declared
// UTF-8 is most often one written on Windows), the five bytes that code page leaves open as U+FFFD.
std::string validUtf8(std::string_view bytes);

// The same on one line: each CR LF, CR or LF becomes one blank.
std::string oneLine(std::string_view bytes);

// A name, expression, path or value in a message, in double quotes: on one line and UTF-8, whatever bytes
// it holds.
std::string quoted(std::string_view bytes);

}  // namespace xml
