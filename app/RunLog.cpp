#include "app/RunLog.h"

#include "app/CommandLine.h"

#include "files/Descriptor.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Another run of this program holds the log only for the moment of its own entry: it is waited for, up
// to this long, asking again at these steps.
constexpr auto kSiblingWait = std::chrono::seconds(5);
constexpr auto kSiblingStep = std::chrono::milliseconds(20);

std::string programFileOf(const std::string& process)
{
    char target[4096];
    const ssize_t size = ::readlink(("/proc/" + process + "/exe").c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// Whether the flock on the open file is held by another process of this same program file. The system's
// lock table (/proc/locks) names the holder of each lock by process and by device and inode.
bool heldBySibling(int fd)
{
    struct stat opened {};
    if (!files::statusOf(fd, opened))
        return false;
    const std::string own = programFileOf("self");
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, process, where;
        fields >> number >> kind;
        if (kind == "->")  // one waiting for the lock, not holding it
            continue;
        fields >> advisory >> mode >> process >> where;
        if (kind != "FLOCK" || process == std::to_string(::getpid()))
            continue;
        // The device's numbers may be written with leading zeros.
        std::istringstream parts(where);
        unsigned long majorNumber = 0, minorNumber = 0, inode = 0;
        char colon = 0;
        parts >> std::hex >> majorNumber >> colon >> minorNumber >> colon >> std::dec >> inode;
        if (!parts || majorNumber != major(opened.st_dev) || minorNumber != minor(opened.st_dev) ||
            inode != opened.st_ino || own.empty())
            continue;
        const std::string holder = programFileOf(process);
        // A process that is ending has let go of its program file before its files: it is waited for too.
        if (holder == own || (holder.empty() && errno == ENOENT))
            return true;
    }
    return false;
}

// The lock on the log: at once, or after a sibling run's entry.
int lockLog(int fd)
{
    int error = files::tryLock(fd);
    const auto deadline = std::chrono::steady_clock::now() + kSiblingWait;
    while (error == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        const bool sibling = heldBySibling(fd);
        error = files::tryLock(fd);  // the holder may have let go while its entry in the table was looked for
        if (error != EWOULDBLOCK || !sibling)
            break;
        std::this_thread::sleep_for(kSiblingStep);
    }
    return error;
}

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

    // Another program holding the log is reported instead of waited for: the program may run unattended
    // (/q) and must not hang on someone else's open file. A sibling run of this program writing its own
    // entry is waited for, a few seconds at most.
    if (const int error = lockLog(fd))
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
