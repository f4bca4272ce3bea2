// The output stage: save, line pass, output file beside the target.
#pragma once

#include "engine/Phases.h"

#include <functional>
#include <memory>
#include <string>

namespace engine {

std::string intermediateFileName(const std::string& targetFileName);  // target + "_temp.xml"
std::string outputFileName(const std::string& targetFileName);        // target + "_dorvexed.xml"

// What becomes of a run's target document once the run no longer needs it.
enum class DocumentEnd {
    Freed,             // node by node, at once
    KeptToProgramEnd,  // unreachable to the program until the process ends, whose end hands back all its memory
                       // at once: freeing a large document node by node costs about a tenth of its load. Only
                       // for a process about to end.
};
void letGo(xml::Document&& doc, DocumentEnd end);

// What the output stage needs from its run.
struct OutputHooks {
    StatusFunction showStatus;
    std::function<void()> checkpoint;  // throws RunStopped when the run must stop
    // When given, gets the new output file's descriptor once the line pass has filled it, before it takes the
    // output's place; what it throws ends the stage with nothing written.
    std::function<void(int fd)> checkWritten;
};

// The output stage of one target: saves the document to the intermediate file, shows "Speichern...", lets go
// of the document while the line pass runs into the output file, and deletes the intermediate file. The
// intermediate file is made fresh and held locked for the whole stage (files::ScratchFile): a run that finds
// it in use ends with an error and writes nothing. The output file replaces an earlier one at once
// (files::replaceFile), so that one is never emptied or half-written, and keeps its permissions. On failure
// nothing partial is left behind.
//
// The save runs on a thread of its own from the start, so that the caller can go on reading the document
// meanwhile; "Speichern..." is shown when the caller finishes the stage.
class OutputWriter {
public:
    // Starts saving `doc`. Until finish the caller may read `doc`, never change it.
    OutputWriter(const xml::Document& doc, const std::string& targetFileName, OutputHooks hooks);
    // Before finish (the caller failed meanwhile): tells the save to stop and waits for it, then removes the
    // intermediate file. Nothing is written, and the save's own failure is dropped: the caller's comes first.
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Ends the stage: shows "Speichern...", waits for the save, makes the line pass while it lets go of `doc`
    // (the document being saved) as `end` says, and puts the output in place. Throws what failed.
    void finish(xml::Document&& doc, DocumentEnd end);

private:
    struct Stage;
    std::unique_ptr<Stage> m_stage;  // none once finished
};

}  // namespace engine
