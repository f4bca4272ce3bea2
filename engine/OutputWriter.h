// The output stage: save, line pass, output file beside the target.
#pragma once

#include "engine/Phases.h"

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

// Shows "Speichern...", saves `doc` to the intermediate file, releases it while the line pass runs into the
// output file, and deletes the intermediate file. The intermediate file is made fresh and held locked for
// the whole stage (files::ScratchFile): a run that finds it in use ends with an error and writes nothing.
// The output file replaces an earlier one at once (files::replaceFile), so that one is never emptied or
// half-written, and keeps its permissions. On failure nothing partial is left behind and the error is thrown.
//
// `whileSaving`, when given, runs on the calling thread while the document is saved on another; it may
// read `doc`, never change it. What it throws ends the stage before any failure of the save, and nothing is
// written; "Speichern..." is shown when it has returned.
//
// The document is let go of as `end` says.
//
// `checkWritten`, when given, gets the new output file's descriptor once the line pass has filled it, before
// it takes the output's place; what it throws ends the stage with nothing written.
void writeOutput(xml::Document&& doc, const std::string& targetFileName, const StatusFunction& showStatus,
                 const std::function<void()>& checkpoint, const std::function<void()>& whileSaving = {},
                 DocumentEnd end = DocumentEnd::Freed, const std::function<void(int fd)>& checkWritten = {});

}  // namespace engine
