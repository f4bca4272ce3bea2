#include "engine/OutputSchema.h"

#include "engine/LinePass.h"
#include "engine/Phases.h"
#include "files/Descriptor.h"
#include "xml/StatusText.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <unistd.h>

namespace engine {

namespace {

const char* const kSeveralSchemas = "Die Steuerdatei nennt mehr als ein Schema (Element Schema)";
const char* const kSchemaWithoutFile = "Element Schema ohne Attribut \"file\"";
const char* const kBreaks = "Ergebnis verletzt Schema ";
const char* const kOneViolation = ": 1 Verstoß";
const char* const kViolations = " Verstöße";
const char* const kFirstAt = ", erster bei ";
const char* const kFirstInLine = ", erster in Zeile ";
const char* const kTargetBrokeIt = "; das Ziel verletzte das Schema schon vor den Regeln";
const char* const kTargetKeptIt = "; das Ziel selbst erfüllt das Schema";
const char* const kSchema = "Schema ";
const char* const kValid = ": gültig";
const char* const kPathIndent = "  ";
const char* const kInLine = "Zeile ";

std::string countText(std::size_t count)
{
    return count == 1 ? std::string(kOneViolation) : ": " + std::to_string(count) + kViolations;
}

// Where a violation is: its path, or its line where the path is not known.
std::string placeOf(const xml::SchemaViolation& violation)
{
    if (!violation.path.empty())
        return xml::oneLine(violation.path);
    return kInLine + std::to_string(violation.line);
}

// The check that tells the violations in detail: the text made a tree again, checked with the paths of its
// nodes. The line pass keeps every element and attribute where the save put them, so the paths are the
// paths in the document the rules left.
xml::SchemaCheck detailedCheck(const std::string& text, const xml::Schema& schema, const xml::Namespaces* bindings,
                               const xml::SchemaCheck& streamed)
{
    try {
        xml::SchemaCheck detailed = schema.check(xml::Document::parse(text, true), bindings, kShownViolations);
        if (detailed.count > 0)
            return detailed;
    } catch (const xml::XmlError&) {
        // Not well-formed as a tree either: the streamed check says where, by its line.
    }
    return streamed;
}

// Feeds the line pass's result of a text given in pieces to the check, keeping a copy only when asked.
class OutputCheck {
public:
    OutputCheck(const xml::Schema& schema, const std::function<void()>& checkpoint)
        : m_stream(schema), m_checkpoint(checkpoint)
    {
    }
    void feed(std::string_view text)
    {
        if (m_checkpoint)
            m_checkpoint();
        m_stream.feed(text);
    }
    xml::SchemaCheck finish() { return m_stream.finish(); }

private:
    xml::SchemaStream m_stream;
    const std::function<void()>& m_checkpoint;
};

// Hands the file's bytes on in pieces, read from its start whatever its offset; the buffer no larger than
// the file needs.
void readPieces(int fd, const std::function<void(std::string_view)>& take)
{
    const std::size_t size = files::readBufferSize(fd, linePassBufferSize);
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer.get(), size, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw files::FileError(files::Failure::WriteOutput, {}, errno);
        if (got == 0)
            return;
        take(std::string_view(buffer.get(), std::size_t(got)));
        at += got;
    }
}

std::string readAll(int fd)
{
    std::string text;
    readPieces(fd, [&text](std::string_view piece) { text.append(piece); });
    return text;
}

}  // namespace

void loadSchema(ControlDocument& control, const std::string& controlFileName)
{
    // At start-up, before any run exists: like the control file's own load, it takes no lock.
    control.schema.reset();
    if (!control.doc)
        return;
    const xml::NodeList elements = control.doc->selectNodes("//Schema");
    if (elements.size() == 0)
        return;
    if (elements.size() > 1)
        throw std::runtime_error(kSeveralSchemas);
    const std::optional<std::string> file = elements.item(0).attribute("file");
    if (!file || file->empty())
        throw std::runtime_error(kSchemaWithoutFile);
    std::filesystem::path path(*file);
    if (path.is_relative())
        path = std::filesystem::path(controlFileName).parent_path() / path;
    control.schema = std::make_shared<const xml::Schema>(xml::Schema::compile(path.string(), *file));
}

SchemaFailure::SchemaFailure(const xml::Schema& schema, xml::SchemaCheck check)
    : std::runtime_error(schemaFailureMessage(schema, check, std::nullopt)), m_check(std::move(check))
{
}

void checkWrittenOutput(int fd, const xml::Schema& schema, const xml::Namespaces* bindings,
                        const std::function<void()>& checkpoint)
{
    OutputCheck check(schema, checkpoint);
    readPieces(fd, [&check](std::string_view piece) { check.feed(piece); });
    const xml::SchemaCheck streamed = check.finish();
    if (streamed.count > 0)
        throw SchemaFailure(schema, detailedCheck(readAll(fd), schema, bindings, streamed));
}

void checkOutputOf(const xml::Document& doc, const xml::Schema& schema, const xml::Namespaces* bindings,
                   const std::function<void()>& checkpoint)
{
    // The text the output stage would write: the save's, through the line pass.
    const std::string saved = doc.toText();
    std::string written;
    LinePass pass;
    for (std::size_t at = 0; at < saved.size(); at += linePassBufferSize) {
        if (checkpoint)
            checkpoint();
        pass.feed(std::string_view(saved).substr(at, linePassBufferSize), written);
    }
    pass.finish(written);
    OutputCheck check(schema, checkpoint);
    check.feed(written);
    const xml::SchemaCheck streamed = check.finish();
    if (streamed.count > 0)
        throw SchemaFailure(schema, detailedCheck(written, schema, bindings, streamed));
}

std::string schemaFailureMessage(const xml::Schema& schema, const xml::SchemaCheck& check,
                                 std::optional<bool> targetFailed)
{
    std::string message = kBreaks + xml::quoted(schema.shownName()) + countText(check.count);
    if (!check.first.empty()) {
        const xml::SchemaViolation& first = check.first.front();
        if (!first.path.empty())
            message.append(kFirstAt).append(xml::oneLine(first.path));
        else
            message.append(kFirstInLine).append(std::to_string(first.line));
        message.append(": ").append(xml::oneLine(first.reason));
    }
    if (targetFailed)
        message += *targetFailed ? kTargetBrokeIt : kTargetKeptIt;
    return message;
}

std::optional<bool> targetBreaksSchema(const std::string& targetFileName, const xml::Schema& schema)
{
    try {
        return schema.check(xml::Document::load(targetFileName, true), nullptr, 0).count > 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> schemaReportLines(const xml::Schema& schema, const xml::SchemaCheck* failed)
{
    const std::string head = kSchema + xml::quoted(schema.shownName());
    if (!failed)
        return {head + kValid};
    std::vector<std::string> lines{head + countText(failed->count)};
    for (const xml::SchemaViolation& violation : failed->first)
        lines.push_back(kPathIndent + placeOf(violation) + ": " + xml::oneLine(violation.reason));
    return lines;
}

}  // namespace engine
