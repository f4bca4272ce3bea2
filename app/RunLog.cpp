#include "app/RunLog.h"

#include "app/CommandLine.h"

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {
namespace {

// %1 is the log path, %2 the operating system's reason.
constexpr std::string_view kCannotCreate = "Datei \"%1\" kann nicht erstellt werden. %2";
constexpr std::string_view kCannotOpen = "Datei %1 kann nicht geöffnet werden. %2";

constexpr std::string_view kLogExtension = ".log";
constexpr std::string_view kLineBreak = "\r\n";

// Fills the placeholders in one pass over the pattern, so a "%2" inside the path stays untouched.
std::string fillIn(std::string_view pattern, std::string_view path, std::string_view reason)
{
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == '1' || pattern[i + 1] == '2')) {
            text.append(pattern[i + 1] == '1' ? path : reason);
            ++i;
        } else {
            text.push_back(pattern[i]);
        }
    }
    return text;
}

// The OS's description of an error, without the closing white space or full stop some systems add, because
// it ends the German sentence.
std::string reasonText(int errorNumber)
{
    // generic_category() uses the thread-safe strerror_r underneath, unlike plain strerror.
    std::string reason = std::generic_category().message(errorNumber);
    const auto end = reason.find_last_not_of(" \t\r\n\f\v.");
    reason.erase(end == std::string::npos ? 0 : end + 1);
    return reason;
}

[[noreturn]] void failCreating(const std::string& logPath, int errorNumber)
{
    throw std::runtime_error(fillIn(kCannotCreate, logPath, reasonText(errorNumber)));
}

[[noreturn]] void failOpening(const std::string& logPath, int errorNumber)
{
    throw std::runtime_error(fillIn(kCannotOpen, logPath, reasonText(errorNumber)));
}

// Closes the descriptor on every path out, which also releases the flock.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

int openRetryingOnSignal(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// O_APPEND puts every write at the current end, even when another program has appended in the meantime.
// O_NONBLOCK keeps a FIFO of that name from stalling the program; regular files ignore it.
constexpr int kWriteFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Creates the log, or opens the existing one without emptying it.
FileDescriptor openLog(const std::string& logPath)
{
    // O_EXCL tells "created" from "already there" in one step, without a window between checking and
    // creating.
    int fd = openRetryingOnSignal(logPath.c_str(), kWriteFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0)
        return FileDescriptor(fd);
    if (errno != EEXIST)
        failCreating(logPath, errno);

    // A folder of that name is no log file; the log would have to be created in its place, which fails.
    struct stat status {};
    if (::stat(logPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        failCreating(logPath, EISDIR);

    fd = openRetryingOnSignal(logPath.c_str(), kWriteFlags);
    if (fd < 0)
        failOpening(logPath, errno);
    return FileDescriptor(fd);
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Losing a log entry must not stop the run whose result it records, so write errors end quietly.
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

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
    const FileDescriptor log = openLog(logPath);

    // Another instance writing the same log is reported instead of waited for: the program may run
    // unattended (/q) and must not hang on someone else's open file.
    int locked;
    do {
        locked = ::flock(log.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        failOpening(logPath, errno);

    // Built in one piece so that it normally goes out in a single write().
    std::string entry;
    entry.reserve(caption.size() + statusText.size() + 3 * kLineBreak.size());
    entry.append(caption).append(kLineBreak).append(statusText).append(kLineBreak).append(kLineBreak);
    writeAll(log.get(), entry);
}

} // namespace app
