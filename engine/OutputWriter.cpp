#include "engine/OutputWriter.h"

#include "engine/LinePass.h"
#include "files/Replace.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace engine {

namespace {

const char* const kSaving = "Speichern...";
const char* const kIntermediateSuffix = "_temp.xml";
const char* const kOutputSuffix = "_dorvexed.xml";

const files::ReplaceTexts kOutputTexts{files::Failure::CreateOutput, files::Failure::WriteOutput,
                                       files::Failure::OutputLocked, std::nullopt};

// Work on a thread of its own while the calling thread goes on; what it throws is kept for the caller.
// Joined at the latest when it goes out of scope, so no early throw leaves it running.
class SideThread {
public:
    explicit SideThread(std::function<void()> work)
        : m_thread([this, work = std::move(work)] {
              try {
                  work();
              } catch (...) {
                  m_failure = std::current_exception();
              }
          })
    {
    }
    ~SideThread() { join(); }
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Joins, then throws what the work threw.
    void finish()
    {
        join();
        if (m_failure)
            std::rethrow_exception(m_failure);
    }

private:
    std::exception_ptr m_failure;
    std::thread m_thread;  // last: started when everything it uses is in place
};

}  // namespace

std::string intermediateFileName(const std::string& targetFileName) { return targetFileName + kIntermediateSuffix; }
std::string outputFileName(const std::string& targetFileName) { return targetFileName + kOutputSuffix; }

void letGo(xml::Document&& doc, DocumentEnd end)
{
    if (end == DocumentEnd::Freed) {
        xml::Document freed(std::move(doc));
        return;
    }
    // Held from a static, never destroyed: no destructor frees it at exit, and no leak check counts it.
    static auto* const kept = new std::vector<xml::Document>;
    static std::mutex keeping;
    const std::lock_guard lock(keeping);
    kept->push_back(std::move(doc));
}

struct OutputWriter::Stage {
    Stage(const xml::Document& doc, const std::string& targetFileName, OutputHooks stageHooks);
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    void save(const xml::Document& doc);
    // The caller reads the document no longer: the save may change the tree.
    void endReading();

    const std::string intermediate;
    const std::string output;
    const OutputHooks hooks;
    std::optional<files::ScratchFile> scratch;  // made by the save
    std::atomic<bool> abandoned = false;        // given up before finish: the caller's failure is the run's
    bool reading = true;
    std::promise<void> readDone;
    std::future<void> readEnded;
    SideThread saving;  // last: started when everything it uses is in place
};

OutputWriter::Stage::Stage(const xml::Document& doc, const std::string& targetFileName, OutputHooks stageHooks)
    : intermediate(intermediateFileName(targetFileName)), output(outputFileName(targetFileName)),
      hooks(std::move(stageHooks)), readEnded(readDone.get_future()), saving([this, &doc] { save(doc); })
{
}

OutputWriter::Stage::~Stage()
{
    if (reading) {
        abandoned = true;  // the save stops at its next check
        endReading();
    }
    // `saving` is joined now, before `scratch` removes the intermediate file.
}

void OutputWriter::Stage::save(const xml::Document& doc)
{
    xml::ThreadSetup perThread;
    // The save is told to stop; nothing may be thrown through libxml2's own frames.
    const xml::CancelCheck stopSaving = [this] {
        if (abandoned)
            return true;
        try {
            hooks.checkpoint();
            return false;
        } catch (const RunStopped&) {
            return true;
        }
    };
    // Made fresh and locked for the whole stage: a second run on the same target that gets here meanwhile
    // finds it in use and stops, so two runs never write into each other's files. Removed at the end, and
    // when the stage fails.
    scratch.emplace(files::ScratchFile::create(intermediate, files::Failure::CreateIntermediate,
                                               files::Failure::IntermediateInUse));
    // The save and the caller both only read the document, until the save must escape a namespace name,
    // which waits for the reading to end.
    doc.writeTo(scratch->fd(), intermediate, stopSaving, [this] { readEnded.wait(); });
}

void OutputWriter::Stage::endReading()
{
    reading = false;
    readDone.set_value();
}

OutputWriter::OutputWriter(const xml::Document& doc, const std::string& targetFileName, OutputHooks hooks)
    : m_stage(std::make_unique<Stage>(doc, targetFileName, std::move(hooks)))
{
}

OutputWriter::~OutputWriter() = default;

void OutputWriter::finish(xml::Document&& doc, DocumentEnd end)
{
    Stage& stage = *m_stage;
    stage.endReading();
    stage.hooks.showStatus(kSaving);
    stage.saving.finish();

    // The line pass reads the intermediate file through the descriptor that wrote it, so no other entry
    // put at its name in the meantime can be read in its place. The document is let go of here meanwhile,
    // by the thread that built it: the line pass does not need it.
    // What the save wrote into the fresh file: the line pass must read back exactly that much.
    const int scratchFd = stage.scratch->fd();
    const off_t saved = ::lseek(scratchFd, 0, SEEK_CUR);
    if (saved < 0 || ::lseek(scratchFd, 0, SEEK_SET) != 0)
        throw files::FileError(files::Failure::ReadIntermediate, stage.intermediate, errno);
    SideThread linePass([&] {
        files::replaceFile(
            stage.output,
            [&](int outFd) {
                runLinePass(scratchFd, outFd, stage.hooks.checkpoint, stage.intermediate, stage.output,
                            static_cast<std::uint64_t>(saved));
                if (stage.hooks.checkWritten) {  // the text as written, before it replaces anything
                    xml::ThreadSetup perThread;
                    stage.hooks.checkWritten(outFd);
                }
                stage.hooks.checkpoint();  // the last moment a stop leaves the earlier output in place
            },
            kOutputTexts);
    });
    letGo(std::move(doc), end);
    linePass.finish();
    m_stage.reset();  // removes the intermediate file; a failed removal is no failure
}

}  // namespace engine
