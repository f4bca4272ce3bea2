#include "app/RunLog.h"

#include "app/CommandLine.h"

#include "files/Descriptor.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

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

// Creates the log, or opens the existing one without emptying it. Only a regular file is written.
files::Descriptor openLog(const std::string& logPath)
{
    // O_EXCL tells "created" from "already there" in one step, without a window between checking and
    // creating.
    files::Descriptor log = files::openFile(logPath, kWriteFlags | O_CREAT | O_EXCL, 0666);
    if (log)
        return log;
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
    return log;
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
    const files::Descriptor log = openLog(logPath);

    // Another instance writing the same log is reported instead of waited for: the program may run
    // unattended (/q) and must not hang on someone else's open file.
    if (const int error = files::tryLock(log.get()))
        failOpening(logPath, error);

    // Built in one piece so that it normally goes out in a single write().
    std::string entry;
    entry.reserve(caption.size() + statusText.size() + 3 * kLineBreak.size());
    entry.append(caption).append(kLineBreak).append(statusText).append(kLineBreak).append(kLineBreak);
    // Losing a log entry must not stop the run whose result it records, so a failed write ends quietly.
    (void)files::writeAll(log.get(), entry);
}

}  // namespace app
