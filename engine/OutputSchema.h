// The check of the output against the schema the control file names: loaded once per program start, then
// made by every run on the text it writes, before that text takes the output's place.
#pragma once

#include "engine/ControlDocument.h"
#include "xml/Schema.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Reads the control document's Schema element and compiles the schema its `file` names (relative to the
// control file's folder, or absolute) into control.schema, where every run of this program start finds it;
// without one, control.schema stays empty. Throws std::runtime_error with the message shown after
// "Fehler: " for more than one Schema element, one without `file` and a schema that does not compile.
// Only at start-up, while no run exists: it takes no control document lock.
void loadSchema(ControlDocument& control, const std::string& controlFileName);

// The output breaks the schema: what the check found, told in detail (paths) where it could be.
class SchemaFailure : public std::runtime_error {
public:
    SchemaFailure(const xml::Schema& schema, xml::SchemaCheck check);
    const xml::SchemaCheck& check() const { return m_check; }

private:
    xml::SchemaCheck m_check;
};

// The violations told in the status and in the rule report.
inline constexpr std::size_t kShownViolations = 3;

// Checks the text of the open file, from its start, as the output will hold it. Throws SchemaFailure with
// the violations and their paths (written with `bindings`) when it breaks the schema. `checkpoint` is
// called between pieces.
void checkWrittenOutput(int fd, const xml::Schema& schema, const xml::Namespaces* bindings,
                        const std::function<void()>& checkpoint);
// The same for the document as a run would write it, made in memory: for the test run, which writes nothing.
void checkOutputOf(const xml::Document& doc, const xml::Schema& schema, const xml::Namespaces* bindings,
                   const std::function<void()>& checkpoint);

// The error status's message for a failed check; `targetFailed` tells whether the target broke the schema
// already before the rules ran (none when that could not be found out).
std::string schemaFailureMessage(const xml::Schema& schema, const xml::SchemaCheck& check,
                                 std::optional<bool> targetFailed);
// Whether the target as it is on disk breaks the schema; none when it does not load.
std::optional<bool> targetBreaksSchema(const std::string& targetFileName, const xml::Schema& schema);

// The rule report's lines for the check: "Schema "k.xsd": gültig", or the number of violations and the
// first of them with their paths, indented.
std::vector<std::string> schemaReportLines(const xml::Schema& schema, const xml::SchemaCheck* failed);

}  // namespace engine
