// The line pass against the least any line-by-line pass has to do: find each LF with memchr and copy the
// line. Both read the same file through the same 1 MiB buffer and write to the same place; the file is
// read once beforehand so that both find it in the page cache.
//
//   dorvexer_line_pass_speed FILE [ROUNDS] [OUTPUT]
//
// FILE is an indented XML file as the program saves it (xmllint --noblanks --format gives the same
// layout), OUTPUT defaults to /dev/null. Prints each contender's median MB/s and their ratio.

#include "engine/LinePass.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            throw std::runtime_error("write failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The reference: every line copied as it is, LF for LF.
void memchrCopy(int inFd, int outFd)
{
    std::vector<char> in(engine::linePassBufferSize);
    std::vector<char> out(engine::linePassBufferSize);
    for (;;) {
        const ssize_t n = ::read(inFd, in.data(), in.size());
        if (n < 0)
            throw std::runtime_error("read failed");
        if (n == 0)
            break;
        const char* p = in.data();
        const char* const end = p + n;
        char* o = out.data();
        while (p < end) {
            const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            const char* lineEnd = hit ? static_cast<const char*>(hit) + 1 : end;
            std::memcpy(o, p, static_cast<std::size_t>(lineEnd - p));
            o += lineEnd - p;
            p = lineEnd;
        }
        writeAll(outFd, out.data(), static_cast<std::size_t>(o - out.data()));
    }
}

template <typename Pass>
double timeOnce(const char* input, const char* output, Pass pass)
{
    const int inFd = ::open(input, O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (inFd < 0 || outFd < 0)
        throw std::runtime_error("cannot open the files");
    const auto start = std::chrono::steady_clock::now();
    pass(inFd, outFd);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    ::close(inFd);
    ::close(outFd);
    return elapsed.count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [ROUNDS] [OUTPUT]\n", argv[0]);
        return 2;
    }
    const char* input = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    const char* output = argc > 3 ? argv[3] : "/dev/null";
    try {
        const double megabytes = [&] {
            const int fd = ::open(input, O_RDONLY | O_CLOEXEC);
            const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
            if (fd >= 0)
                ::close(fd);
            if (size < 0)
                throw std::runtime_error("cannot read the input");
            return static_cast<double>(size) / 1e6;
        }();
        timeOnce(input, output, memchrCopy);  // into the page cache

        std::vector<double> copy, pass;
        for (int round = 0; round < rounds; ++round) {  // in turns
            copy.push_back(timeOnce(input, output, memchrCopy));
            pass.push_back(timeOnce(input, output, [](int in, int out) { engine::runLinePass(in, out); }));
        }
        const double copySpeed = megabytes / median(copy);
        const double passSpeed = megabytes / median(pass);
        std::printf("memchr copy  %8.0f MB/s\nline pass    %8.0f MB/s\nratio        %8.2f\n", copySpeed, passSpeed,
                    passSpeed / copySpeed);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
