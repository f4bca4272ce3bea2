// Fuzzes the readers of numbers and truth values from control-file text against plain models of what they
// accept, and checks the trim.
//
// Input: byte 0 chooses the fallbacks and the decimal separator ('.' or ','); the rest is the text.
#include "engine/IntegerText.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for any other character. modelInteger tests for the -1 over the whole text
// before it converts, so its cast to unsigned never meets a negative value.
int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Blanks, one sign, then either "0x"/"0X"/"$"/"x"/"X" and hexadecimal digits of which at most eight are
// significant (a 32-bit pattern), or decimal digits of a value from -2^31 to 2^31-1; nothing after.
std::optional<std::int32_t> modelInteger(std::string_view text)
{
    // Only the space is skipped here: a tab stays in the text and fails later as a non-digit.
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string_view::npos)
        return std::nullopt;
    bool negative = false;
    // The comparison also steps past the sign. Only one is taken, so in "--5" the second stays in
    // the rest and fails the digit check.
    if (text[i] == '+' || text[i] == '-')
        negative = text[i++] == '-';
    std::string_view rest = text.substr(i);
    bool hex = false;
    // The loop must stop at the first match: going on, it would strip "0x" and then "x" from
    // "0xx1" and accept it.
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (rest.substr(0, prefix.size()) == prefix) {
            rest.remove_prefix(prefix.size());
            hex = true;
            break;
        }
    }
    if (rest.empty())
        return std::nullopt;
    // Leading zeros are left out of the length limits below. For "000" nothing significant remains
    // and the value stays 0.
    const std::size_t firstSignificant = rest.find_first_not_of('0');
    const std::string_view significant =
        firstSignificant == std::string_view::npos ? std::string_view() : rest.substr(firstSignificant);
    if (hex) {
        for (char c : rest)
            if (hexValue(c) < 0)
                return std::nullopt;
        if (significant.size() > 8)
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : significant)
            value = value * 16 + static_cast<unsigned>(hexValue(c));
        std::uint32_t pattern = static_cast<std::uint32_t>(value);
        // Negating the unsigned pattern wraps without overflow: "-$1" becomes 0xFFFFFFFF and so
        // -1, while "-$80000000" keeps its pattern and gives -2^31.
        if (negative)
            pattern = ~pattern + 1;
        return static_cast<std::int32_t>(pattern);
    }
    for (char c : rest)
        if (!isDigit(c))
            return std::nullopt;
    // Ten digits reach 9999999999 at most, which the 64-bit sum holds; without this limit a long
    // text would overflow it.
    if (significant.size() > 10)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : significant)
        value = value * 10 + (c - '0');
    if (negative)
        value = -value;
    // The range is tested after the sign is applied, so "-2147483648" is accepted and "2147483648"
    // is not.
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// A decimal number with blanks around it: sign, digits with at most one separator (at least one digit in
// all), an optional exponent with sign and at least one digit. True unless every mantissa digit is 0.
std::optional<bool> modelNumber(std::string_view text, char separator)
{
    std::size_t i = 0;
    // Moves the caller's position past the digits and returns them, possibly none.
    const auto digitsFrom = [&](std::size_t& at) {
        const std::size_t start = at;
        while (at < text.size() && isDigit(text[at]))
            ++at;
        return text.substr(start, at - start);
    };
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    // The digits of both sides are joined without the separator: "0.50" gives "050", and "5." and
    // ".5" both give "5". A lone separator leaves nothing and is refused.
    std::string mantissa(digitsFrom(i));
    if (i < text.size() && text[i] == separator) {
        ++i;
        mantissa += digitsFrom(i);
    }
    if (mantissa.empty())
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digitsFrom(i).empty())
            return std::nullopt;
    }
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i != text.size())
        return std::nullopt;
    // No value is computed, so the exponent cannot change the answer: "1e-400" is true although a
    // double would underflow to 0.
    return mantissa.find_first_not_of('0') != std::string::npos;
}

std::string lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// A number decides first, then the words in any ASCII case. Blanks are allowed only around a
// number: " 1 " is true, " true" gives the fallback.
bool modelBoolean(std::string_view text, bool fallback, char separator)
{
    if (const std::optional<bool> number = modelNumber(text, separator))
        return *number;
    if (lower(text) == "true")
        return true;
    if (lower(text) == "false")
        return false;
    return fallback;
}

std::string modelTrim(std::string_view text)
{
    // Without the cast, bytes from 128 up would be negative where char is signed, and would be
    // trimmed as blanks.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a control byte, size - 1 below would wrap around.
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Bits 0, 1 and 2 choose independently: a control byte of 5 gives -7, false and ','.
    const int fallback = (control & 1) ? -7 : 2147483647;
    const bool fallbackTruth = control & 2;
    const char separator = (control & 4) ? ',' : '.';

    const std::optional<std::int32_t> integer = modelInteger(text);
    const int read = engine::readIntegerText(text, fallback);
    // A refused text must give the fallback. With fallback -7 a wrongly refused "-7" would go
    // unnoticed; the other fallback shows it.
    if (read != integer.value_or(fallback))
        fuzzcheck::fail(__FILE__, __LINE__, "readIntegerText",
                        "  text: " + fuzzcheck::visible(std::string(text)) + "\n  read: " + std::to_string(read) +
                            "\n  model: " + (integer ? std::to_string(*integer) : "fallback"));

    const bool truth = engine::readBooleanText(text, fallbackTruth, separator);
    if (truth != modelBoolean(text, fallbackTruth, separator))
        fuzzcheck::fail(__FILE__, __LINE__, "readBooleanText",
                        "  text: " + fuzzcheck::visible(std::string(text)) + "\n  separator: " + separator);

    FUZZ_CHECK_EQ(engine::trimText(text), modelTrim(text));
    return 0;
}
