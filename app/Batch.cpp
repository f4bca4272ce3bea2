/*
 * Keeps the targets of one start in a list, hands them out one at a time and notes how each turn
 * ended. A driver calls next(), runs the file it gives and reports back with record() before
 * calling next() again. m_next is the first entry not yet looked at, and m_current is set only
 * while a handed-out target has no result. The summary and exit status are worked out afresh from
 * the entries on each call. The free functions cover the steps around a run, from loading the
 * control file to writing the log entry.
 */
#include "app/Batch.h"

#include "app/CommandLine.h"
#include "app/RunLog.h"
#include "engine/ControlDocument.h"
#include "engine/Phases.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

namespace app {

const char* const kLoadingStatus = "Laden...";
const char* const kErrorPrefix = "Fehler: ";

namespace {

const char* const kLineBreak = "\r\n";
const char* const kProgress = "Datei ";
const char* const kProgressOf = " von ";
const char* const kSkippedOutput = "Übersprungen: Ausgabedatei von ";
const char* const kSkippedIntermediate = "Übersprungen: Zwischendatei von ";
const char* const kStoppedRun = "Abgebrochen: nichts geschrieben";
const char* const kFinished = "Fertig: ";
const char* const kStoppedBatch = "Abgebrochen: ";
const char* const kWithReport = " mit Bericht, ";
const char* const kWithError = " mit Fehler";
const char* const kMissing = " nicht gefunden";
const char* const kNoRegularFiles = " keine gewöhnliche Datei";
const char* const kSkipped = " übersprungen";
const char* const kStopped = " abgebrochen";
const char* const kNotStarted = " nicht begonnen";

// The names the output stage gives its files beside a target.
const char* const kOutputSuffix = "_dorvexed.xml";
const char* const kIntermediateSuffix = "_temp.xml";

const char* const kSwitches[] = {"l", "q", "p", "r"};

// The same file under two names ("kunden" and "./kunden.xml", a link and its file) compares equal.
std::string identity(const std::string& path)
{
    std::error_code error;
    // weakly_canonical follows links in the part of the path that exists and tidies the rest, so a
    // target that is not there yet gets an identity too. If the disk cannot answer, the name is
    // tidied as text only.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
}

// The values rank the ends by severity, because exitStatus() keeps the highest one of the batch.
int exitStatusOf(TargetEnd end)
{
    switch (end) {
    case TargetEnd::Report:
    case TargetEnd::Skipped: return 0;
    case TargetEnd::Error:
    case TargetEnd::Stopped: return 1;
    case TargetEnd::Missing:
    case TargetEnd::NoRegularFile: return 2;
    }
    return 1;
}

// Something is there under the name, a link followed, that is no regular file: a folder, a FIFO, a device.
bool holdsNoRegularFile(const std::string& path)
{
    std::error_code ignored;
    return !path.empty() && std::filesystem::exists(path, ignored) && !std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

std::string controlFileMissingStatus(const std::string& controlFileName)
{
    return "Steuerdatei " + fileNamePart(controlFileName) + " nicht gefunden!";
}

std::string targetMissingStatus(const std::string& targetFileName)
{
    if (holdsNoRegularFile(targetFileName))
        return "XML-Datei " + fileNamePart(targetFileName) + " ist keine gewöhnliche Datei!";
    return "XML-Datei " + fileNamePart(targetFileName) + " nicht gefunden!";
}

std::optional<std::string> loadControlFile(engine::ControlDocument& control, const std::string& controlFileName)
{
    if (!isExistingFile(controlFileName))
        return controlFileMissingStatus(controlFileName);
    try {
        // The document is assigned only after a complete load, so a load that throws leaves
        // control.doc as it was.
        control.doc = std::make_unique<xml::Document>(xml::Document::load(controlFileName, true));
    } catch (const std::exception& error) {
        return kErrorPrefix + std::string(error.what());
    }
    return std::nullopt;
}

// Tests the one argument with the same matching runInputs() uses: "-L" is a switch, while "/log"
// is not and becomes the target "/log.xml".
bool isProgramSwitch(const std::string& argument)
{
    return std::any_of(std::begin(kSwitches), std::end(kSwitches),
                       [&argument](const char* name) { return HasSwitch({argument}, name); });
}

std::vector<std::string> targetFileNames(const std::string& programPath, const std::vector<std::string>& arguments)
{
    std::vector<std::string> targets;
    for (const std::string& argument : arguments) {
        if (!argument.empty() && !isProgramSwitch(argument))
            targets.push_back(targetFileNameFromArgument(programPath, argument));
    }
    return targets;
}

bool isExistingFile(const std::string& path)
{
    std::error_code ignored;
    return !path.empty() && std::filesystem::is_regular_file(path, ignored);
}

engine::RunInputs runInputs(const std::string& targetFileName, engine::ControlDocument& control,
                            const std::vector<std::string>& arguments, bool programEndsAfterRun)
{
    // Holds the address of the control document, which must therefore outlive the run.
    engine::RunInputs inputs{targetFileName, &control};
    inputs.testRun = HasSwitch(arguments, "p");
    inputs.ruleReport = HasSwitch(arguments, "r");
    inputs.programEndsAfterRun = programEndsAfterRun;
    // The rules are checked before the load, so that a faulty one costs no load of a large target. No worker
    // runs now, and the window-settings save runs on the caller's thread: the control document needs no lock.
    inputs.ruleFault = engine::firstRuleFault(control.doc.get());
    return inputs;
}

std::optional<std::string> writeLogEntry(const std::string& programPath, const std::vector<std::string>& arguments,
                                         const std::string& caption, const std::string& status)
{
    // No entry asked for gives the same empty result as an entry written, so the caller keeps its
    // status in both cases.
    if (!HasSwitch(arguments, "l"))
        return std::nullopt;
    try {
        appendLogEntry(logFileName(programPath), caption, status);
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::nullopt;
}

// ---- the batch ----

Batch::Batch(const std::vector<std::string>& targetFiles)
{
    std::map<std::string, std::size_t> byIdentity;  // each file's entry
    std::vector<std::string> identities;
    for (const std::string& file : targetFiles) {
        std::string id = identity(file);
        if (byIdentity.count(id))
            continue;  // named before: it runs once
        // The size before the push is the new entry's index. Both lists grow together, so one
        // index fits identities and m_entries, and the map copies the id before it is moved away.
        byIdentity.emplace(id, m_entries.size());
        identities.push_back(std::move(id));
        m_entries.push_back({file, {}, fileNamePart(file), {}, {}});
    }
    // Only now, so that an output named before its target is skipped all the same.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        for (const auto& [suffix, reason] :
             {std::pair{kOutputSuffix, kSkippedOutput}, std::pair{kIntermediateSuffix, kSkippedIntermediate}}) {
            const std::string& id = identities[i];
            const std::string ending(suffix);
            if (id.size() <= ending.size() || !id.ends_with(ending))
                continue;
            // What is left after cutting the suffix must be another target's whole identity:
            // /d/a.xml_temp.xml is skipped when /d/a.xml is named too, while /d/a_temp.xml is not.
            const auto owner = byIdentity.find(id.substr(0, id.size() - ending.size()));
            if (owner != byIdentity.end() && owner->second != i)
                m_entries[i].skipReason = reason + m_entries[owner->second].caption;
        }
    }
}

// Moves m_next past each entry it looks at, records skips at once and returns at the first entry
// that has to run.
std::optional<std::string>
Batch::next(const std::function<void(const std::string& progress, const std::string& reason)>& skipped)
{
    m_current.reset();
    while (!m_stopped && m_next < m_entries.size()) {
        Entry& entry = m_entries[m_next++];
        if (entry.skipReason.empty()) {
            m_current = m_next - 1;
            return entry.file;
        }
        entry.status = entry.skipReason;
        entry.end = TargetEnd::Skipped;
        // m_current is still empty here, so progressLine() falls back to the entry just passed,
        // the skipped one. A callback that calls stop() ends the loop at its next test.
        if (skipped)
            skipped(progressLine(), entry.skipReason);
    }
    return std::nullopt;
}

// Looks ahead without moving on. When only skips remain it gives false, yet next() must still be
// called to record them.
bool Batch::moreToRun() const
{
    return !m_stopped && std::any_of(m_entries.begin() + std::ptrdiff_t(m_next), m_entries.end(),
                                     [](const Entry& entry) { return entry.skipReason.empty(); });
}

std::string Batch::progressLine() const
{
    // The running target, else the last one looked at, else the first: with m_next at 3 and
    // nothing running, entry 2 is shown as "Datei 3".
    const std::size_t at = m_current.value_or(m_next == 0 ? 0 : m_next - 1);
    return kProgress + std::to_string(at + 1) + kProgressOf + std::to_string(m_entries.size()) + ": " +
           (at < m_entries.size() ? m_entries[at].caption : std::string());
}

void Batch::record(const std::string& caption, const std::string& status, TargetEnd end)
{
    // A result that comes in after stop() finds no current entry and so cannot replace the stopped
    // one.
    if (!m_current)
        return;
    Entry& entry = m_entries[*m_current];
    entry.caption = caption;
    entry.status = status;
    entry.end = end == TargetEnd::Missing && holdsNoRegularFile(entry.file) ? TargetEnd::NoRegularFile : end;
    m_current.reset();
}

// Recording clears m_current, so a second stop() changes nothing. Entries not yet looked at keep
// no end and are counted as not begun.
void Batch::stop()
{
    if (m_current)
        record(m_entries[*m_current].caption, kStoppedRun, TargetEnd::Stopped);
    m_stopped = true;
}

void Batch::restart()
{
    // skipReason stays, since it follows from the list of files, which does not change. The
    // caption goes back to the file name because record() may have replaced it.
    for (Entry& entry : m_entries) {
        entry.caption = fileNamePart(entry.file);
        entry.status.clear();
        entry.end.reset();
    }
    m_next = 0;
    m_current.reset();
    m_stopped = false;
}

bool Batch::anyExists() const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const Entry& entry) { return isExistingFile(entry.file); });
}

bool Batch::anyRunEnded() const
{
    // A stopped run counts too; a batch whose targets were all missing or skipped gives false.
    return std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& entry) {
        return entry.end == TargetEnd::Report || entry.end == TargetEnd::Error || entry.end == TargetEnd::Stopped;
    });
}

std::string Batch::finalStatus() const
{
    std::string text;
    for (const Entry& entry : m_entries) {
        if (entry.end)
            text += entry.caption + kLineBreak + entry.status + kLineBreak + kLineBreak;
    }
    return text + summaryLine();
}

std::string Batch::summaryLine() const
{
    // An end that did not occur reads as 0, because operator[] inserts it. Report and error counts
    // are shown even at 0, the rest only above it, as in "Fertig: 2 mit Bericht, 0 mit Fehler, 1
    // übersprungen".
    std::map<TargetEnd, int> counts;
    for (const Entry& entry : m_entries) {
        if (entry.end)
            ++counts[*entry.end];
    }
    std::string text = m_stopped ? kStoppedBatch : kFinished;
    text +=
        std::to_string(counts[TargetEnd::Report]) + kWithReport + std::to_string(counts[TargetEnd::Error]) + kWithError;
    const auto add = [&text](int count, const char* what) {
        if (count > 0)
            text += ", " + std::to_string(count) + what;
    };
    add(counts[TargetEnd::Missing], kMissing);
    add(counts[TargetEnd::NoRegularFile], kNoRegularFiles);
    add(counts[TargetEnd::Skipped], kSkipped);
    add(counts[TargetEnd::Stopped], kStopped);
    if (m_stopped)
        add(int(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return !e.end; })), kNotStarted);
    return text;
}

int Batch::exitStatus() const
{
    // Below every real status, so that "nothing ended" differs from a plain 0. Ends of report,
    // error and missing give 0, 1 and 2, hence 2.
    int status = -1;
    for (const Entry& entry : m_entries) {
        if (entry.end)
            status = std::max(status, exitStatusOf(*entry.end));
    }
    return status < 0 ? 2 : status;
}

std::vector<std::string> Batch::files() const
{
    std::vector<std::string> names;
    for (const Entry& entry : m_entries)
        names.push_back(entry.file);
    return names;
}

}  // namespace app
