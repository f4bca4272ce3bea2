#include "app/CommandLine.h"
#include "app/ProgramStart.h"
#include "app/RunWithoutWindow.h"
#include "app/StatusEcho.h"
#include "app/WindowModule.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The running program file itself, not a link that started it: the control file lies beside it.
std::string programPath(const char* argv0)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        path = std::filesystem::absolute(argv0, error);
    return path.string();
}

const char* const kNoWindow = "Fenster nicht verfügbar, Lauf ohne Fenster: ";

}  // namespace

int main(int argc, char* argv[])
{
    app::setUpAllocator();
    app::ignoreFileSizeSignal();
    const std::string program = programPath(argv[0]);
    std::vector<std::string> arguments(argv + 1, argv + argc);  // the bytes as given, no conversion
    if (app::answerInformationRequest(program, arguments))
        return 0;  // no window for --help or --version

    if (app::wantsWindow()) {
        std::string failure;
        if (const app::WindowEntry showWindow = app::loadWindowModule(program, failure))
            return showWindow({program, arguments, argv[0], &app::returnFreedMemory});
        app::echoStatus(kNoWindow + failure);  // the run goes on, its texts on stderr
    }
    return app::runWithoutWindow(program, arguments);
}
