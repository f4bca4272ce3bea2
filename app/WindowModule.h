// The window lives in a module of its own beside the program, loaded only when a start shows a window: a
// run without one never loads Qt, and the program runs on a server that has no graphical libraries.
#pragma once

#include <string>
#include <vector>

namespace app {

// What the program hands the module.
struct WindowStart {
    std::string programPath;
    std::vector<std::string> arguments;  // the words after the program's name, as given
    char* programName;                   // argv[0], for Qt
    void (*returnFreedMemory)();         // as the program's allocator does it (see setUpAllocator)
};

// The module's one entry: shows the window, runs its event loop and returns the exit status.
using WindowEntry = int (*)(const WindowStart&);
inline constexpr const char* kWindowModuleFile = "dorvexer-window.so";
inline constexpr const char* kWindowEntryName = "dorvexerShowWindow";

// The entry of the module beside the program file, or null with the loader's reason in `failure`.
WindowEntry loadWindowModule(const std::string& programPath, std::string& failure);

}  // namespace app
