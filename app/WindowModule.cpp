#include "app/WindowModule.h"

#include "app/CommandLine.h"

#include <dlfcn.h>

namespace app {

WindowEntry loadWindowModule(const std::string& programPath, std::string& failure)
{
    // Beside the running program file, never searched for: a module of that name elsewhere is not ours.
    const std::string module = programFolder(programPath) + kWindowModuleFile;
    // Kept loaded to the end of the process: Qt's own clean-up runs at exit.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* reason = ::dlerror();
        failure = reason ? reason : module;
        return nullptr;
    }
    auto* entry = reinterpret_cast<WindowEntry>(::dlsym(handle, kWindowEntryName));
    if (!entry) {
        const char* reason = ::dlerror();
        failure = reason ? reason : module;
    }
    return entry;
}

}  // namespace app
