#include "app/RunLog.h"

#include "app/CommandLine.h"

#include "files/Descriptor.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {
namespace {

constexpr std::string_view kLogExtension = ".log";
constexpr std::string_view kLineBreak = "\r\n";

[[noreturn]] void failCreating(const std::string& logPath, int errorNumber)
{
    throw files::FileError(files::Failure::CreateLog, logPath, errorNumber);
}

[[noreturn]] void failOpening(const std::string& logPath, int errorNumber)
{
    throw files::FileError(files::Failure::OpenLog, logPath, errorNumber);
}

// O_APPEND puts every write at the current end, even when another program has appended in the meantime.
// O_NONBLOCK keeps a FIFO of that name from stalling the program, and O_NOFOLLOW keeps a link planted at
// the name from sending the entry elsewhere.
constexpr int kWriteFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK;

struct OpenedLog {
    files::Descriptor file;
    bool created = false;  // made by this call, so it holds nothing of anybody else's
};

// Creates the log, or opens the existing one without emptying it. Only a regular file is written.
OpenedLog openLog(const std::string& logPath)
{
    // O_EXCL tells "created" from "already there" in one step, without a window between checking and
    // creating.
    files::Descriptor log = files::openFile(logPath, kWriteFlags | O_CREAT | O_EXCL, 0666);
    if (log)
        return {std::move(log), true};
    if (errno != EEXIST)
        failCreating(logPath, errno);

    // A folder of that name is no log file; the log would have to be created in its place, which fails.
    struct stat entry {};
    if (::lstat(logPath.c_str(), &entry) == 0) {
        if (S_ISDIR(entry.st_mode))
            failCreating(logPath, EISDIR);
        if (S_ISLNK(entry.st_mode))
            failOpening(logPath, ELOOP);
        if (!S_ISREG(entry.st_mode))
            failOpening(logPath, files::notRegularFile);
    }

    log = files::openFile(logPath, kWriteFlags);
    if (!log)
        failOpening(logPath, errno);
    struct stat opened {};
    if (!files::statusOf(log.get(), opened))
        failOpening(logPath, errno);
    if (!S_ISREG(opened.st_mode))
        failOpening(logPath, files::notRegularFile);
    return {std::move(log), false};
}

// Takes back what a failed entry left: the log is cut back to its size before the entry, and a log this
// call created goes again, as long as its name is still this file's. Best effort: the failure is reported
// in any case.
void takeBackEntry(const OpenedLog& log, const std::string& logPath, off_t sizeBefore)
{
    (void)::ftruncate(log.file.get(), sizeBefore);
    struct stat opened {};
    struct stat named {};
    if (log.created && files::statusOf(log.file.get(), opened) && ::lstat(logPath.c_str(), &named) == 0 &&
        files::sameFile(opened, named))
        ::unlink(logPath.c_str());
}

}  // namespace

std::string logFileName(const std::string& programPath)
{
    const std::string derived = derivedFileName(programPath, std::string(kLogExtension));
    // Writing the log into the program file would destroy the program.
    if (derived == programPath)
        return programPath + std::string(kLogExtension);
    return derived;
}

void appendLogEntry(const std::string& logPath, const std::string& caption, const std::string& statusText)
{
    OpenedLog log = openLog(logPath);
    const int fd = log.file.get();

    // Another instance writing the same log is reported instead of waited for: the program may run
    // unattended (/q) and must not hang on someone else's open file.
    if (const int error = files::tryLock(fd))
        failOpening(logPath, error);
    // Taken under the lock: nobody else who locks appends meanwhile.
    struct stat before {};
    if (!files::statusOf(fd, before))
        throw files::FileError(files::Failure::WriteLog, logPath, errno);

    // Built in one piece so that it normally goes out in a single write().
    std::string entry;
    entry.reserve(caption.size() + statusText.size() + 3 * kLineBreak.size());
    entry.append(caption).append(kLineBreak).append(statusText).append(kLineBreak).append(kLineBreak);
    // The log is the record of unattended runs: an entry that did not arrive (a full disk, a file-size
    // limit) is reported, and a part of it is not left behind. The sync lets a disk that fills only when
    // the data goes out say so here.
    int error = files::writeAll(fd, entry);
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        error = errno;
    if (error != 0) {
        takeBackEntry(log, logPath, before.st_size);
        throw files::FileError(files::Failure::WriteLog, logPath, error);
    }
    if (const int closeError = log.file.close())
        throw files::FileError(files::Failure::WriteLog, logPath, closeError);
}

}  // namespace app
