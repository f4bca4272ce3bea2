/*
 * Reads text as an int or a bool, or trims it, and compares the results with tables of inputs. A
 * row of the first two tables holds either the value the text must give or nullopt, which stands
 * for whatever fallback the caller passed; the loops settle this with value_or and repeat each row
 * with two fallbacks. Trimming takes no fallback, so its rows hold a plain string. The tests share
 * no state and may run in any order.
 */
#include "engine/IntegerText.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

struct IntegerCase {
    std::string text;
    std::optional<int> expected;  // nullopt: the fallback
};

// Every case runs with two different fallbacks, so a parsed value can never pass by equalling the fallback.
TEST(IntegerText, ReadsIntegers)
{
    // Hex digits after $, x or 0x fill 32 bits as a pattern, so $FFFFFFFF is -1. A minus then
    // negates: -$1F is -31, while -$80000000 stays INT_MIN. Leading zeros do not use up the eight
    // digits: $000000001 is 1, but $123456789 falls back. Decimal digits must fit an int. Blanks
    // are skipped in front only, a tab nowhere.
    const IntegerCase cases[] = {
        {"42", 42},
        {"  -7", -7},
        {" 7", 7},
        {"+5", 5},
        {"-1", -1},
        {"0", 0},
        {"-0", 0},
        {"00042", 42},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"$1F", 31},
        {"x1A", 26},
        {"X1a", 26},
        {"0x1A", 26},
        {"0X1a", 26},
        {"$0", 0},
        {"$7fffffff", INT_MAX},
        {"$FFFFFFFF", -1},
        {"0xFFFFFFFF", -1},
        {"$80000000", INT_MIN},
        {"-$80000000", INT_MIN},
        {"-$1F", -31},
        {"-0x10", -16},
        {"+x10", 16},
        {"$000000001", 1},
        {"0x00000000000000ff", 255},
        // fallbacks
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"x", std::nullopt},
        {"0x", std::nullopt},
        {"-0X", std::nullopt},
        {"7 ", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"\t7", std::nullopt},
        {"- 5", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"$-1", std::nullopt},
        {"$ 1F", std::nullopt},
        {"$1G", std::nullopt},
        {"$$1", std::nullopt},
        {"0$1", std::nullopt},
        {"0xx1", std::nullopt},
        {"$1F ", std::nullopt},
        {"$123456789", std::nullopt},
        {"0xFFFFFFFFF", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1\0"s, std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one in UTF-8
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        for (const int fallback : {4711, -4711}) {
            EXPECT_EQ(engine::readIntegerText(c.text, fallback), c.expected.value_or(fallback));
        }
    }
}

struct BooleanCase {
    std::string text;
    char separator;
    std::optional<bool> expected;  // nullopt: the fallback
};

TEST(IntegerText, ReadsBooleans)
{
    // Digits on one side of the separator are enough, so .5 and 5. count but a lone point does
    // not, and an e needs digits behind it. A double would turn 1e-400 into 0 and so into false,
    // although its digits are not all zero.
    const BooleanCase cases[] = {
        // numbers: true unless zero
        {"1", '.', true},
        {"-1", '.', true},
        {"2", '.', true},
        {"0.5", '.', true},
        {".5", '.', true},
        {"5.", '.', true},
        {"1e3", '.', true},
        {"1E-3", '.', true},
        {"+0.001", '.', true},
        {"  1  ", '.', true},
        {"0", '.', false},
        {"00", '.', false},
        {"0.0", '.', false},
        {"-0", '.', false},
        {"0e5", '.', false},
        {"0.", '.', false},
        {" +.0E+12 ", '.', false},
        // zero or not is decided by the digits, not by a floating-point conversion
        {"1e-400", '.', true},
        {"0.000e99999", '.', false},
        // the separator is the locale's
        {"0,5", ',', true},
        {"0,0", ',', false},
        {"0,5", '.', std::nullopt},
        {"0.5", ',', std::nullopt},
        // malformed numbers
        {".", '.', std::nullopt},
        {"-", '.', std::nullopt},
        {"e5", '.', std::nullopt},
        {".e5", '.', std::nullopt},
        {"1e", '.', std::nullopt},
        {"1e+", '.', std::nullopt},
        {"1.2.3", '.', std::nullopt},
        {"1 0", '.', std::nullopt},
        {"- 1", '.', std::nullopt},
        {"\t1", '.', std::nullopt},
        {"$1", '.', std::nullopt},
        {"0x1", '.', std::nullopt},
        // words: whole text, any letter case, no blanks
        {"True", '.', true},
        {"TRUE", '.', true},
        {"tRuE", '.', true},
        {"False", '.', false},
        {"false", '.', false},
        {"FALSE", '.', false},
        {" true", '.', std::nullopt},
        {"false ", '.', std::nullopt},
        {"tru", '.', std::nullopt},
        {"truex", '.', std::nullopt},
        {"yes", '.', std::nullopt},
        {"", '.', std::nullopt},
        {"   ", '.', std::nullopt},
    };
    for (const BooleanCase& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\", separator '" + c.separator + "'");
        // A reader that merely returned the fallback would fail one of the two rounds of every row
        // that expects a value.
        for (const bool fallback : {false, true}) {
            EXPECT_EQ(engine::readBooleanText(c.text, fallback, c.separator), c.expected.value_or(fallback));
        }
    }
}

TEST(IntegerText, BooleanSeparatorDefaultsToPoint)
{
    // The fallback is false, so true can only come from reading the point. In the next line, a
    // comma taken as separator would give true.
    EXPECT_TRUE(engine::readBooleanText("0.5", false));
    EXPECT_FALSE(engine::readBooleanText("0,5", false));
}

TEST(IntegerText, TrimsControlBytesAndBlanksOnly)
{
    // Bytes 0 to 32 go from both ends and nothing else does: 1, 32, x, 0, y, 127, 31 leave x, 0,
    // y, 127. Byte 0xA0 stays, though a signed char holds it as a negative number, below 32. Rows
    // with a zero byte need the s suffix, or the literal would be cut there.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"\0 \x1f"s, ""},
        {"  a b  ", "a b"},
        {"\x01\x20x\0y\x7f\x1f"s, "x\0y\x7f"s},
        {"\xA0x\xC3\xA4\xA0", "\xA0x\xC3\xA4\xA0"},
        {"!", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(engine::trimText(c.text), c.expected);
    }
}

}  // namespace
