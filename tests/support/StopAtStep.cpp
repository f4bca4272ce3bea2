// Linked into the test builds of the program: stops the process at a chosen step of its file handling, so
// that a test can kill it there for certain, however busy the machine. The environment chooses the step:
//
//     DORVEXER_STOP_AT=<step>:<count>:<part of a path>
//
// stops the process (SIGSTOP) the count-th time the step (files/Probe.h) happens to a file whose path holds
// that part, e.g. "written:20:/kunden.xml_temp.xml". The program itself has no such switch.
#include "files/Probe.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <signal.h>
#include <unistd.h>

namespace {

struct StopAt {
    std::string step;
    long count = 0;
    std::string pathPart;
    std::atomic<long> seen{0};
};

StopAt* stopAt = nullptr;

void stopAtStep(const char* step, int fd)
{
    if (stopAt->step != step)
        return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof path);
    if (length <= 0 ||
        std::string_view(path, static_cast<std::size_t>(length)).find(stopAt->pathPart) == std::string_view::npos)
        return;
    // Sent to this thread, which stops before it goes on; a signal to the process would be taken by
    // whichever thread the system chooses, and this one could finish its work meanwhile.
    if (++stopAt->seen == stopAt->count)
        ::raise(SIGSTOP);
}

const bool installed = [] {
    const char* chosen = std::getenv("DORVEXER_STOP_AT");
    if (!chosen)
        return false;
    const std::string text = chosen;
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    stopAt = new StopAt;  // lives as long as the process
    stopAt->step = text.substr(0, first);
    stopAt->count = std::strtol(text.substr(first + 1, second - first - 1).c_str(), nullptr, 10);
    stopAt->pathPart = text.substr(second + 1);
    files::setProbe(stopAtStep);
    return true;
}();

}  // namespace
