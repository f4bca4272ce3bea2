#include "engine/OutputWriter.h"

#include "engine/LinePass.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

const char* const kSaving = "Speichern...";
const char* const kIntermediateSuffix = "_temp.xml";
const char* const kOutputSuffix = "_dorvexed.xml";
const char* const kCannotOpenIntermediate = "Zwischendatei kann nicht geöffnet werden";
const char* const kCannotCreateOutput = "Ausgabedatei kann nicht erstellt werden";
const char* const kCannotWriteOutput = "Ausgabedatei kann nicht geschrieben werden";
const char* const kOutputLocked = "Ausgabedatei ist von einem anderen Programm gesperrt";

std::string failure(const char* what, const std::string& path, int error)
{
    return std::string(what) + ": \"" + path + "\": " + std::strerror(error);
}

class FileHandle {
public:
    explicit FileHandle(int fd = -1) : m_fd(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes and reports whether the last writes reached the file.
    int close()
    {
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// Removes a file when the stage fails before it is done with it.
class RemoveOnFailure {
public:
    explicit RemoveOnFailure(std::string path) : m_path(std::move(path)) {}
    ~RemoveOnFailure()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    void keep() { m_path.clear(); }

private:
    std::string m_path;
};

mode_t newFileMode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Another program that holds the earlier output file locked keeps it: the new one is not put in its place.
void checkOutputNotLocked(const std::string& output)
{
    FileHandle existing(::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (existing.get() < 0)
        return;
    if (::flock(existing.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw std::runtime_error(std::string(kOutputLocked) + ": \"" + output + "\"");
}

}  // namespace

std::string intermediateFileName(const std::string& targetFileName) { return targetFileName + kIntermediateSuffix; }
std::string outputFileName(const std::string& targetFileName) { return targetFileName + kOutputSuffix; }

void writeOutput(xml::Document doc, const std::string& targetFileName, const StatusFunction& showStatus,
                 const std::function<void()>& checkpoint)
{
    showStatus(kSaving);
    const std::string intermediate = intermediateFileName(targetFileName);
    const std::string output = outputFileName(targetFileName);

    RemoveOnFailure dropIntermediate(intermediate);
    // The save is told to stop; nothing may be thrown through libxml2's own frames.
    doc.save(intermediate, [&] {
        try {
            checkpoint();
            return false;
        } catch (const RunStopped&) {
            return true;
        }
    });
    { xml::Document released(std::move(doc)); }  // the document is not needed for the line pass

    FileHandle in(::open(intermediate.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw std::runtime_error(failure(kCannotOpenIntermediate, intermediate, errno));
    ::flock(in.get(), LOCK_SH | LOCK_NB);  // others may read it, not write it

    std::string temporary = output + ".XXXXXX";
    FileHandle out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0)
        throw std::runtime_error(failure(kCannotCreateOutput, output, errno));
    RemoveOnFailure dropTemporary(temporary);
    ::flock(out.get(), LOCK_EX | LOCK_NB);
    ::fchmod(out.get(), newFileMode());

    runLinePass(in.get(), out.get(), checkpoint);

    if (::fdatasync(out.get()) != 0 && errno != EINVAL && errno != EROFS)
        throw std::runtime_error(failure(kCannotWriteOutput, output, errno));
    if (out.close() != 0)
        throw std::runtime_error(failure(kCannotWriteOutput, output, errno));
    in.close();
    checkpoint();
    checkOutputNotLocked(output);
    if (::rename(temporary.c_str(), output.c_str()) != 0)
        throw std::runtime_error(failure(kCannotWriteOutput, output, errno));
    dropTemporary.keep();
    // dropIntermediate deletes the intermediate file now; a failed deletion is no failure.
}

}  // namespace engine
