// The schema check of an output against the load of the same file, as the program does both.
//
//     build/bench/dorvexer_schema_speed output.xml schema.xsd [rounds]
//
// Per round: the file loaded as a target is loaded (Document::load, blank text dropped), then checked as
// the output stage checks it (engine::checkWrittenOutput: the text streamed through the validator, no
// tree). Prints the seconds of each and the peak memory of the process after each step.
#include "engine/OutputSchema.h"
#include "xml/XmlDocument.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#ifdef DORVEXER_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s output.xml schema.xsd [rounds]\n", argv[0]);
        return 2;
    }
#ifdef DORVEXER_MIMALLOC
    mi_option_set(mi_option_large_os_pages, 1);
#endif
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
    xml::initialise();
    const xml::ThreadSetup perThread;
    const xml::Schema schema = xml::Schema::compile(argv[2], argv[2]);
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        {
            const xml::Document doc = xml::Document::load(argv[1], false);
            std::printf("load %.2f s, peak %ld MiB", secondsSince(start), peakKiB() / 1024);
        }
        const int fd = ::open(argv[1], O_RDONLY);
        start = std::chrono::steady_clock::now();
        try {
            engine::checkWrittenOutput(fd, schema, nullptr, {});
            std::printf("; check %.2f s, valid", secondsSince(start));
        } catch (const engine::SchemaFailure& failure) {
            std::printf("; check %.2f s, %s", secondsSince(start), failure.what());
        }
        ::close(fd);
        std::printf(", peak %ld MiB\n", peakKiB() / 1024);
        std::fflush(stdout);
    }
    return 0;
}
