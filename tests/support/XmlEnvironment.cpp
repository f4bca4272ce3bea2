// Linked into every GoogleTest program that uses the XML layer: the library's one-time set-up, done once
// before the first test, as the program does it at its start.
#include "xml/XmlDocument.h"

#include <gtest/gtest.h>

namespace {

class XmlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { xml::initialise(); }
};

// GoogleTest owns the environment from here on.
[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new XmlEnvironment);

}  // namespace
