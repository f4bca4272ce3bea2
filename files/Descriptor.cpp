/*
 * Wraps the POSIX calls for files so that callers see neither interrupted calls nor partial
 * writes. A Descriptor owns one number and passes it on by move. The reading and writing functions
 * come in pairs: a noexcept one that returns the error number, and an overload that calls it and
 * turns a nonzero result into a FileError. One process-wide hook, set by setProbe, is called after
 * a complete write.
 */
#include "files/Descriptor.h"

#include "files/Probe.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace files {

namespace {

std::atomic<Probe> currentProbe{nullptr};

}  // namespace

void setProbe(Probe probe) noexcept { currentProbe.store(probe, std::memory_order_relaxed); }

// The pointer is loaded once, so a setProbe(nullptr) on another thread cannot clear it between the
// test and the call. Inside the if, the local variable hides the function's name, so the call goes
// to the hook.
void probe(const char* step, int fd) noexcept
{
    if (const Probe probe = currentProbe.load(std::memory_order_relaxed))
        probe(step, fd);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor it is meant to keep. The result of
    // close() is dropped here, so call close() first where a late write error matters.
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

int Descriptor::release() noexcept
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

int Descriptor::close() noexcept
{
    if (m_fd < 0)
        return 0;
    // Linux frees the descriptor even when close is interrupted, so it is never repeated.
    const int result = ::close(release());
    // release() has already set m_fd to -1, so a second close(), such as the destructor's, does
    // nothing and returns 0.
    return result == 0 || errno == EINTR ? 0 : errno;
}

Descriptor openFile(const std::string& path, int flags, mode_t mode) noexcept
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

Descriptor openForReading(const std::string& path, Failure failure)
{
    // O_NONBLOCK lets the open of a FIFO return at once; for a regular file it changes nothing.
    Descriptor file = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!file)
        throw FileError(failure, path, errno);
    struct stat status {};
    // The status comes from the open descriptor, not the path, so the entry checked is the one
    // that will be read. errno is read while the exception is built, before unwinding closes the
    // file.
    if (!statusOf(file.get(), status))
        throw FileError(failure, path, errno);
    if (S_ISDIR(status.st_mode))
        throw FileError(failure, path, EISDIR);
    if (!S_ISREG(status.st_mode))
        throw FileError(failure, path, notRegularFile);
    return file;
}

bool statusOf(int fd, struct stat& status) noexcept { return ::fstat(fd, &status) == 0; }

std::size_t readBufferSize(int fd, std::size_t most) noexcept
{
    struct stat status {};
    // Using >= keeps the extra byte within the limit: with most = 4096, 100 bytes give 101, 4095
    // give 4096, and 4096 give most.
    if (!statusOf(fd, status) || status.st_size < 0 || std::size_t(status.st_size) >= most)
        return most;
    return std::size_t(status.st_size) + 1;
}

std::string realPath(const std::string& path)
{
    // Given a null buffer, realpath allocates the result with malloc, hence the free below.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string result(real);
    std::free(real);
    return result;
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept
{
    // Inode numbers are unique only within one device, so both fields must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int readSome(int fd, char* buffer, std::size_t size, std::size_t& got) noexcept
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int writeAll(int fd, std::string_view bytes) noexcept
{
    if (bytes.empty())
        return 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write that takes nothing would otherwise be repeated for ever.
        if (n == 0)
            return EIO;
        // After a short write only the rest is offered again: if 4 of 10 bytes were taken, the
        // next call gets the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    probe("written", fd);
    return 0;
}

std::size_t readSome(int fd, char* buffer, std::size_t size, Failure failure, std::string_view path)
{
    std::size_t got = 0;
    // Three or four arguments without a Failure select the noexcept overload, so this is no
    // recursion.
    if (const int error = readSome(fd, buffer, size, got))
        throw FileError(failure, path, error);
    return got;
}

void writeAll(int fd, std::string_view bytes, Failure failure, std::string_view path)
{
    if (const int error = writeAll(fd, bytes))
        throw FileError(failure, path, error);
}

int tryLock(int fd) noexcept
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

}  // namespace files
