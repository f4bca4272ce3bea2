/*
 * Turns arbitrary bytes into UTF-8 text fit for a message. quoted() calls oneLine(), which folds
 * line breaks and passes the result to validUtf8(); that walks the bytes with decodeUtf8(), copies
 * the sequences it accepts and re-encodes a refused byte through the Windows-1252 table and
 * appendUtf8(). Folding before decoding cannot split a character, because CR and LF lie below 0x80
 * and never occur inside a multi-byte sequence.
 */
#include "xml/StatusText.h"

namespace xml {

namespace {

// Lies above 0x10FFFF, so no code point that decodeUtf8 accepts can equal it.
constexpr char32_t kInvalid = static_cast<char32_t>(-1);
constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 at 0x80 to 0x9F; above, it is Latin-1, which is Unicode's own first 256 code points.
constexpr char32_t kWindows1252[32] = {
    0x20AC,       kReplacement, 0x201A, 0x0192, 0x201E, 0x2026,       0x2020, 0x2021,
    0x02C6,       0x2030,       0x0160, 0x2039, 0x0152, kReplacement, 0x017D, kReplacement,
    kReplacement, 0x2018,       0x2019, 0x201C, 0x201D, 0x2022,       0x2013, 0x2014,
    0x02DC,       0x2122,       0x0161, 0x203A, 0x0153, kReplacement, 0x017E, 0x0178,
};

// Does no range check of its own. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

char32_t decodeUtf8(std::string_view text, std::size_t at, std::size_t& length)
{
    // `at` must be below text.size(). The cast keeps bytes from 0x80 up from turning negative
    // where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Set before the first return, so a caller that gets kInvalid moves on by one byte and tries
    // again there.
    length = 1;
    if (lead < 0x80)
        return lead;
    std::size_t size = 0;
    char32_t c = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        size = 2, c = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, c = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, c = lead & 0x07, smallest = 0x10000;
    } else {
        return kInvalid;
    }
    // Subtracting from the size avoids an overflow in at + size, and relies on `at` being inside
    // the text.
    if (text.size() - at < size)
        return kInvalid;
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return kInvalid;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms by value: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return kInvalid;
    length = size;
    return c;
}

std::string validUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = 0;
        if (decodeUtf8(bytes, at, length) != kInvalid) {
            out.append(bytes, at, length);
        } else {
            const unsigned char b = static_cast<unsigned char>(bytes[at]);
            // ASCII always decodes, so b is at least 0x80 here. A lone 0xFC becomes U+00FC,
            // written as C3 BC.
            appendUtf8(out, b >= 0x80 && b < 0xA0 ? kWindows1252[b - 0x80] : char32_t(b));
        }
        at += length;
    }
    return out;
}

std::string oneLine(std::string_view bytes)
{
    std::string line;
    line.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Skipping the CR leaves its LF to produce the single blank.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        line += bytes[i] == '\r' || bytes[i] == '\n' ? ' ' : bytes[i];
    }
    return validUtf8(line);
}

std::string quoted(std::string_view bytes)
{
    // Appended piece by piece: GCC 12 takes "\"" + text + "\"" for overlapping copies when it inlines them
    // in an optimised build (a false -Wrestrict).
    const std::string line = oneLine(bytes);
    std::string result;
    result.reserve(line.size() + 2);
    result += '"';
    result += line;
    result += '"';
    return result;
}

}  // namespace xml
