/*
 * Turns text into integers, truth values and trimmed strings without throwing on malformed input.
 * The digit readers return an empty optional for text they cannot accept in full, and the public
 * readers turn that into the caller's fallback, so a partly valid text never gives a partial
 * number. Integers are built as an unsigned 32-bit magnitude first and get their sign last. Truth
 * values try the number form before the two words. No state is kept between calls.
 */
#include "engine/IntegerText.h"

#include <cstdint>
#include <optional>

namespace engine {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The cast matters where char is signed: without it bytes above 127 would be negative and count as
// blanks.
bool isControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::optional<unsigned> hexDigitValue(char c)
{
    if (isDigit(c))
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// Hex values are bit patterns, so the sign is applied in unsigned arithmetic: negating the lowest value
// wraps back to itself instead of overflowing.
std::optional<std::uint32_t> readHexDigits(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (char c : digits) {
        const std::optional<unsigned> digit = hexDigitValue(c);
        if (!digit)
            return std::nullopt;
        // Leading zeros are not counted, so "$000000001" is still 1, while a ninth digit after the
        // first non-zero one would shift bits out of the 32-bit value.
        if (value != 0 || *digit != 0)
            ++significant;
        if (significant > 8)
            return std::nullopt;
        value = (value << 4) | *digit;
    }
    return value;
}

// Returns the magnitude; `limit` differs by one between the two signs.
std::optional<std::uint32_t> readDecimalDigits(std::string_view digits, std::uint32_t limit)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping early also keeps the 64-bit accumulator from overflowing on very long digit runs.
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// `lowerWord` must already be lower case, since only `text` is folded, and only for A to Z,
// whatever the locale.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (text.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerWord[i])
            return false;
    }
    return true;
}

// Decides zero or not from the digits alone instead of converting to floating point, so tiny or huge
// exponents cannot underflow or overflow into the wrong answer.
std::optional<bool> readDecimalNumberIsNonZero(std::string_view text, char decimalSeparator)
{
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && text[i] == ' ')
            ++i;
    };
    const auto skipSign = [&] {
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
    };
    bool anyDigit = false;
    bool nonZero = false;
    // Runs on both sides of the separator and adds to the same two flags, so "0.05" is non-zero
    // through its last digit.
    const auto skipMantissaDigits = [&] {
        while (i < text.size() && isDigit(text[i])) {
            anyDigit = true;
            nonZero = nonZero || text[i] != '0';
            ++i;
        }
    };

    skipBlanks();
    skipSign();
    skipMantissaDigits();
    if (i < text.size() && text[i] == decimalSeparator) {
        ++i;
        skipMantissaDigits();
    }
    // One digit on either side is enough: "5." and ".5" pass, but "", "-" and "." do not.
    if (!anyDigit)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        skipSign();
        const std::size_t exponentStart = i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        // An exponent mark needs digits after it, so "1e+" is no number; their value is
        // irrelevant, as no exponent makes a zero mantissa non-zero.
        if (i == exponentStart)
            return std::nullopt;
    }
    skipBlanks();
    if (i != text.size())
        return std::nullopt;
    return nonZero;
}

}  // namespace

int readIntegerText(std::string_view text, int fallback)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A second sign or a blank after the sign stays in `rest`, where the digit readers reject it:
    // "- 5" gives the fallback.
    const std::string_view rest = text.substr(i);

    std::optional<std::uint32_t> magnitude;
    if (rest.starts_with("0x") || rest.starts_with("0X"))
        magnitude = readHexDigits(rest.substr(2));
    else if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X'))
        magnitude = readHexDigits(rest.substr(1));
    else
        magnitude = readDecimalDigits(rest, negative ? 0x80000000u : 0x7FFFFFFFu);
    if (!magnitude)
        return fallback;

    // For "-2147483648" the magnitude 0x80000000 negates to itself and reads as the lowest int;
    // "-$FFFFFFFF" becomes 1.
    const std::uint32_t pattern = negative ? 0u - *magnitude : *magnitude;
    // Unsigned-to-signed conversion is modular since C++20, which is the two's-complement reading wanted.
    return static_cast<std::int32_t>(pattern);
}

bool readBooleanText(std::string_view text, bool fallback, char decimalSeparator)
{
    if (const std::optional<bool> nonZero = readDecimalNumberIsNonZero(text, decimalSeparator))
        return *nonZero;
    // The words are compared untrimmed, so " true" gives the fallback although " 1" is accepted as
    // a number.
    if (equalsIgnoringCase(text, "true"))
        return true;
    if (equalsIgnoringCase(text, "false"))
        return false;
    return fallback;
}

std::string trimText(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isControlOrBlank(text[begin]))
        ++begin;
    // The bound on `begin` stops this loop at once for an all-blank text, which gives an empty
    // string.
    while (end > begin && isControlOrBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace engine
