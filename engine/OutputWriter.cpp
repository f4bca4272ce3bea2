#include "engine/OutputWriter.h"

#include "engine/LinePass.h"
#include "files/Replace.h"

#include <cerrno>

#include <unistd.h>

namespace engine {

namespace {

const char* const kSaving = "Speichern...";
const char* const kIntermediateSuffix = "_temp.xml";
const char* const kOutputSuffix = "_dorvexed.xml";

const files::ReplaceTexts kOutputTexts{files::Failure::CreateOutput, files::Failure::WriteOutput,
                                       files::Failure::OutputLocked, std::nullopt};

}  // namespace

std::string intermediateFileName(const std::string& targetFileName) { return targetFileName + kIntermediateSuffix; }
std::string outputFileName(const std::string& targetFileName) { return targetFileName + kOutputSuffix; }

void writeOutput(xml::Document doc, const std::string& targetFileName, const StatusFunction& showStatus,
                 const std::function<void()>& checkpoint)
{
    showStatus(kSaving);
    const std::string intermediate = intermediateFileName(targetFileName);
    const std::string output = outputFileName(targetFileName);

    // Made fresh and locked for the whole stage: a second run on the same target that gets here meanwhile
    // finds it in use and stops, so two runs never write into each other's files. Removed at the end.
    const files::ScratchFile scratch =
        files::ScratchFile::create(intermediate, files::Failure::CreateIntermediate, files::Failure::IntermediateInUse);

    // The save is told to stop; nothing may be thrown through libxml2's own frames.
    doc.writeTo(scratch.fd(), intermediate, [&] {
        try {
            checkpoint();
            return false;
        } catch (const RunStopped&) {
            return true;
        }
    });
    {
        xml::Document released(std::move(doc));
    }  // the document is not needed for the line pass

    // The line pass reads the intermediate file through the descriptor that wrote it, so no other entry
    // put at its name in the meantime can be read in its place.
    if (::lseek(scratch.fd(), 0, SEEK_SET) != 0)
        throw files::FileError(files::Failure::ReadIntermediate, intermediate, errno);
    files::replaceFile(
        output,
        [&](int outFd) {
            runLinePass(scratch.fd(), outFd, checkpoint, intermediate, output);
            checkpoint();  // the last moment a stop leaves the earlier output in place
        },
        kOutputTexts);
    // `scratch` removes the intermediate file now; a failed removal is no failure.
}

}  // namespace engine
