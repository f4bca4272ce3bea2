// Open files as the program holds them: a descriptor that closes itself, and reads and writes that go on
// after signals and short writes.
#pragma once

#include "files/FileError.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace files {

// Owns one open file descriptor; closing it also releases any flock taken through it.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int fd) noexcept : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    int release() noexcept;
    // 0 or the error number: on some file systems the last chance to learn that writes did not arrive.
    int close() noexcept;

private:
    int m_fd = -1;
};

// open(2) with O_CLOEXEC and O_NOCTTY added, repeated when a signal interrupts it. On failure the
// descriptor is empty and errno tells why.
Descriptor openFile(const std::string& path, int flags, mode_t mode = 0) noexcept;

// Opens an existing regular file for reading, following links. A FIFO or a device of that name is refused
// at once instead of waited on; a folder fails with EISDIR. Throws FileError(failure, path, ...).
Descriptor openForReading(const std::string& path, Failure failure);

// The entry's status; false (errno set) when it cannot be had.
bool statusOf(int fd, struct stat& status) noexcept;
// A buffer size for reading the whole file through `fd`: its size and one byte more (which meets the end in
// the same call), at most `most`; `most` where the size cannot be had.
std::size_t readBufferSize(int fd, std::size_t most) noexcept;
// The path with every link and "." or ".." resolved; the path as it is where that cannot be done.
std::string realPath(const std::string& path);
bool sameFile(const struct stat& a, const struct stat& b) noexcept;

// Reads what is there, up to `size` bytes: 0 at the end of the file. Returns 0 or the error number.
int readSome(int fd, char* buffer, std::size_t size, std::size_t& got) noexcept;
// Writes all of `bytes`. Returns 0 or the error number.
int writeAll(int fd, std::string_view bytes) noexcept;
// The same, throwing FileError(failure, path, error) on failure.
std::size_t readSome(int fd, char* buffer, std::size_t size, Failure failure, std::string_view path = {});
void writeAll(int fd, std::string_view bytes, Failure failure, std::string_view path = {});

// Takes an exclusive flock at once or not at all: 0, or the error number (EWOULDBLOCK while another
// program holds a lock on the file).
int tryLock(int fd) noexcept;

}  // namespace files
