#include "app/RunWithoutWindow.h"

#include "app/Batch.h"
#include "app/CommandLine.h"
#include "app/ProgramStart.h"
#include "app/StatusEcho.h"
#include "engine/ControlDocument.h"
#include "engine/OutputSchema.h"
#include "engine/ThreadDorvex.h"
#include "xml/XmlDocument.h"

#include <cstdlib>
#include <string_view>

namespace app {

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// One target's run to its end: the worker on its own thread, as in the window, so that the run meets the
// same per-thread set-up; the statuses go straight to stderr.
TargetEnd runTarget(const std::string& programPath, const std::vector<std::string>& arguments,
                    engine::ControlDocument& control, const std::string& target, bool last, std::string& status)
{
    engine::RunInputs inputs = runInputs(target, control, arguments, last);
    if (!inputs.ruleFault) {
        status = kLoadingStatus;
        echoStatus(status);
    }
    engine::WorkerHooks hooks;
    hooks.showStatus = [&status](const std::string& text) {
        status = text;
        echoStatus(text);
    };
    hooks.onTerminate = [] { returnFreedMemory(); };
    engine::TThreadDorvex worker(std::move(hooks), std::move(inputs));
    worker.start();
    worker.wait();
    TargetEnd end = worker.outcome() == engine::RunOutcome::Report ? TargetEnd::Report : TargetEnd::Error;
    if (std::optional<std::string> failure = writeLogEntry(programPath, arguments, fileNamePart(target), status)) {
        status = std::move(*failure);  // the message alone, in place of the report
        echoStatus(status);
        end = TargetEnd::Error;  // a script must not take the run for recorded
    }
    return end;
}

}  // namespace

bool wantsWindow()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return std::string_view(platform) != "offscreen";
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

const char* windowPlatform()
{
    if (isSet("QT_QPA_PLATFORM"))
        return nullptr;
    if (isSet("DISPLAY"))
        return "xcb";
    return isSet("WAYLAND_DISPLAY") ? "wayland" : nullptr;
}

int runWithoutWindow(const std::string& programPath, const std::vector<std::string>& argvWithoutProgram)
{
    xml::initialise();
    xml::ThreadSetup quiet;
    const std::vector<std::string> arguments = commandArguments(argvWithoutProgram);

    engine::ControlDocument control;
    const std::string controlFileName = derivedFileName(programPath, ".xml");
    if (const std::optional<std::string> failure = loadControlFile(control, controlFileName)) {
        echoStatus(*failure);
        return 2;  // no run
    }
    try {
        engine::loadSchema(control, controlFileName);  // once, before any target loads
    } catch (const std::exception& error) {
        echoStatus(kErrorPrefix + std::string(error.what()));
        return 2;
    }
    Batch batch(targetFileNames(programPath, arguments));
    if (batch.empty()) {
        echoStatus(usageText(fileNamePart(programPath)));
        return 2;
    }
    const auto toldSkipped = [](const std::string& progress, const std::string& reason) {
        echoStatus(progress);
        echoStatus(reason);
    };
    while (const std::optional<std::string> target = batch.next(toldSkipped)) {
        if (!batch.isSingle())
            echoStatus(batch.progressLine());
        if (!isExistingFile(*target)) {
            const std::string status = targetMissingStatus(*target);
            echoStatus(status);
            batch.record(fileNamePart(*target), status, TargetEnd::Missing);
            continue;
        }
        std::string status;
        const TargetEnd end = runTarget(programPath, arguments, control, *target, !batch.moreToRun(), status);
        batch.record(fileNamePart(*target), status, end);
    }
    if (!batch.isSingle()) {
        // The texts of each target went out as they came; what the window shows at the end adds the count.
        echoStatus(batch.summaryLine());
    }
    return batch.exitStatus();
}

}  // namespace app
