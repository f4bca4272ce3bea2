// One start's targets, run one after another in the order named, and what the window and a script are told
// of them. Standard C++ only: the run without a window uses it as the window does.
#pragma once

#include "engine/ThreadDorvex.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace engine {
struct ControlDocument;
}

namespace app {

// The status texts of a start that every driver shows alike.
std::string controlFileMissingStatus(const std::string& controlFileName);  // "Steuerdatei ... nicht gefunden!"
// "XML-Datei ... nicht gefunden!", or "XML-Datei ... ist keine gewöhnliche Datei!" where a folder, a FIFO or a
// device (or a link to one) has the name.
std::string targetMissingStatus(const std::string& targetFileName);
extern const char* const kLoadingStatus;  // "Laden..."
extern const char* const kErrorPrefix;    // "Fehler: "

// Loads the control file at start-up. Returns the status to show when it is missing or does not load; then
// no run and no usage text follows.
std::optional<std::string> loadControlFile(engine::ControlDocument& control, const std::string& controlFileName);

// The program's own switches: "/" or "-" and one of l, q, p, r, in either case. Every other argument names a
// target, also one that starts with "/" or "-".
bool isProgramSwitch(const std::string& argument);
// The full paths of the targets the arguments name, in their order.
std::vector<std::string> targetFileNames(const std::string& programPath, const std::vector<std::string>& arguments);

// Whether a file of that name is there to be read (a folder does not count; an empty name never exists).
bool isExistingFile(const std::string& path);

// What the worker of one target is given, from the switches: /p, /r, and whether the program ends after it
// (/q or no window): then its document is left to the end of the process.
engine::RunInputs runInputs(const std::string& targetFileName, engine::ControlDocument& control,
                            const std::vector<std::string>& arguments, bool programEndsAfterRun);

// The log step at the end of a run: with /l, the entry for `caption` and `status`. Returns the message to
// show in place of the status when the entry was not written; the run then counts as ended with an error.
std::optional<std::string> writeLogEntry(const std::string& programPath, const std::vector<std::string>& arguments,
                                         const std::string& caption, const std::string& status);

// How one target's turn ended. A target recorded as Missing whose name holds something that is no regular
// file is counted as NoRegularFile.
enum class TargetEnd { Report, Error, Missing, NoRegularFile, Skipped, Stopped };

class Batch {
public:
    Batch() = default;
    // Full paths in the order named. A file named again runs once. A file that is the output or the
    // intermediate file of another target in the list is skipped with its reason; named alone it runs.
    explicit Batch(const std::vector<std::string>& targetFiles);

    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    // A batch of one target behaves exactly as a run of that file alone: no progress line, no summary.
    bool isSingle() const { return m_entries.size() == 1; }

    // The next target file to start, or none once every target had its turn or the batch was stopped.
    // Targets to be skipped are recorded on the way, each told to `skipped` with its progress line and reason.
    std::optional<std::string>
    next(const std::function<void(const std::string& progress, const std::string& reason)>& skipped = {});
    // Whether a target after the current one may still start.
    bool moreToRun() const;
    // "Datei 3 von 200: kunden.xml" for the target next() gave last.
    std::string progressLine() const;
    // How that target ended, with its caption and status text as its log entry has them.
    void record(const std::string& caption, const std::string& status, TargetEnd end);
    // No further target starts; the current one, if it is running, is recorded as stopped.
    void stop();
    bool stopped() const { return m_stopped; }
    // From the first target again ("Neu starten"), what the earlier turns ended with forgotten.
    void restart();
    // Some target names an existing file.
    bool anyExists() const;
    // A run ended (with its report or an error), so /q closes the window.
    bool anyRunEnded() const;

    // What the status area shows at the end of a batch of several targets: each target's caption and status
    // as the log has them, then one line with how many runs ended with their report and how many with an
    // error (and how many were not found, no regular file, skipped, stopped).
    std::string finalStatus() const;
    // Its last line alone: "Fertig: 2 mit Bericht, 0 mit Fehler", and what else ended how.
    std::string summaryLine() const;
    // For a script: the highest of its targets' statuses, 0 for a report (or a skip), 1 for an error or a
    // stop, 2 for a target not found or no regular file; 2 for a batch in which nothing has ended.
    int exitStatus() const;

    // The files named, after dropping repeats.
    std::vector<std::string> files() const;

private:
    struct Entry {
        std::string file;
        std::string skipReason;  // empty: runs
        std::string caption;
        std::string status;
        std::optional<TargetEnd> end;
    };

    std::vector<Entry> m_entries;
    std::size_t m_next = 0;  // the entry next() looks at first
    std::optional<std::size_t> m_current;
    bool m_stopped = false;
};

}  // namespace app
