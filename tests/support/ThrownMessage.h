// A failure's message is what the user reads after "Fehler: ", so tests pin it exactly, not just the type
// of the exception:
//
//     EXPECT_THROW_MESSAGE(doc.save(path), xml::XmlError, "Datei kann nicht geschrieben werden: ...");
#pragma once

#include <exception>
#include <string>
#include <utility>

// What the call threw as an `Expected`; a marker when it threw nothing or another type, so that a
// comparison with the expected message shows what happened instead.
template <typename Expected, typename Call>
std::string thrownMessage(Call&& call)
{
    try {
        try {
            std::forward<Call>(call)();
        } catch (const Expected& error) {
            return error.what();
        }
    } catch (const std::exception& error) {
        return std::string("(another exception type: ") + error.what() + ")";
    } catch (...) {
        return "(an exception that is no std::exception)";
    }
    return "(nothing thrown)";
}

#define EXPECT_THROW_MESSAGE(statement, type, message) EXPECT_EQ(thrownMessage<type>([&] { statement; }), message)
