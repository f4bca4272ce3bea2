#pragma once

#include <string>
#include <string_view>

namespace engine {

// Reads a number from a text, or gives `fallback`.
// Accepts leading blanks, one sign, and either decimal digits that fit a signed 32-bit integer or up to
// eight significant hexadecimal digits after "$", "x", "X", "0x" or "0X" (taken as a 32-bit pattern, so
// "$FFFFFFFF" is -1). Anything else, including a blank after the number, gives `fallback`.
int readIntegerText(std::string_view text, int fallback);

// Reads a truth value, or gives `fallback`. `decimalSeparator` is the user's locale's.
// A decimal number is true unless it is zero; otherwise "True"/"False" in any letter case.
bool readBooleanText(std::string_view text, bool fallback, char decimalSeparator = '.');

// Removes every byte from 0 to 32 at both ends (bytes above 127 stay).
std::string trimText(std::string_view text);

}  // namespace engine
