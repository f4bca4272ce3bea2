// Checks inside a fuzz harness: a failed one prints what differed and aborts, which libFuzzer (and the
// corpus replay) reports as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    if (!detail.empty())
        std::fprintf(stderr, "%s\n", detail.c_str());
    std::abort();
}

// Bytes below 32 and above 126 as \xNN, so a difference in blanks or line ends shows.
inline std::string visible(const std::string& text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127 && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        }
    }
    return shown;
}

}  // namespace fuzzcheck

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::fuzzcheck::fail(__FILE__, __LINE__, #condition);                                                         \
    } while (false)

#define FUZZ_CHECK_EQ(actual, expected)                                                                                \
    do {                                                                                                               \
        const std::string fuzzActual_{actual};                                                                         \
        const std::string fuzzExpected_{expected};                                                                     \
        if (fuzzActual_ != fuzzExpected_)                                                                              \
            ::fuzzcheck::fail(__FILE__, __LINE__, #actual " == " #expected,                                            \
                              "  actual:   " + ::fuzzcheck::visible(fuzzActual_) +                                     \
                                  "\n  expected: " + ::fuzzcheck::visible(fuzzExpected_));                             \
    } while (false)
