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

void writeOutput(xml::Document&& doc, const std::string& targetFileName, const StatusFunction& showStatus,
                 const std::function<void()>& checkpoint, const std::function<void()>& whileSaving, DocumentEnd end,
                 const std::function<void(int fd)>& checkWritten)
{
    const std::string intermediate = intermediateFileName(targetFileName);
    const std::string output = outputFileName(targetFileName);

    std::optional<files::ScratchFile> scratch;
    std::atomic<bool> abandoned = false;  // `whileSaving` failed: its failure is the run's
    // The save is told to stop; nothing may be thrown through libxml2's own frames.
    const xml::CancelCheck stopSaving = [&] {
        if (abandoned)
            return true;
        try {
            checkpoint();
            return false;
        } catch (const RunStopped&) {
            return true;
        }
    };
    const auto save = [&](const std::function<void()>& beforeChangingTree) {
        // Made fresh and locked for the whole stage: a second run on the same target that gets here
        // meanwhile finds it in use and stops, so two runs never write into each other's files. Removed at
        // the end, and when the stage fails.
        scratch.emplace(files::ScratchFile::create(intermediate, files::Failure::CreateIntermediate,
                                                   files::Failure::IntermediateInUse));
        doc.writeTo(scratch->fd(), intermediate, stopSaving, beforeChangingTree);
    };

    if (!whileSaving) {
        showStatus(kSaving);
        save({});
    } else {
        // The document is saved on the second core while `whileSaving` reads it here; both only read it,
        // until the save must escape a namespace name, which waits for the reading to end.
        std::promise<void> readDone;
        const std::shared_future<void> readEnded = readDone.get_future().share();
        SideThread saving([&] {
            xml::ThreadSetup perThread;
            save([&] { readEnded.wait(); });
        });
        try {
            const xml::OneCoreOnly otherCoreSaves;
            whileSaving();
        } catch (...) {
            abandoned = true;
            readDone.set_value();
            saving.join();
            throw;  // before any failure of the save, as if the save had not begun
        }
        readDone.set_value();
        showStatus(kSaving);
        saving.finish();
    }

    // The line pass reads the intermediate file through the descriptor that wrote it, so no other entry
    // put at its name in the meantime can be read in its place. The document is released here meanwhile,
    // by the thread that built it: the line pass does not need it.
    // What the save wrote into the fresh file: the line pass must read back exactly that much.
    const off_t saved = ::lseek(scratch->fd(), 0, SEEK_CUR);
    if (saved < 0 || ::lseek(scratch->fd(), 0, SEEK_SET) != 0)
        throw files::FileError(files::Failure::ReadIntermediate, intermediate, errno);
    SideThread linePass([&] {
        files::replaceFile(
            output,
            [&](int outFd) {
                runLinePass(scratch->fd(), outFd, checkpoint, intermediate, output, static_cast<std::uint64_t>(saved));
                if (checkWritten) {  // the text as written, before it replaces anything
                    xml::ThreadSetup perThread;
                    checkWritten(outFd);
                }
                checkpoint();  // the last moment a stop leaves the earlier output in place
            },
            kOutputTexts);
    });
    letGo(std::move(doc), end);
    linePass.finish();
    // `scratch` removes the intermediate file now; a failed removal is no failure.
}

}  // namespace engine
