// Rule runs as the window starts them: a worker on a thread of its own with the window's hooks, waited for
// to its end callback, on a target in a temporary folder.
#pragma once

#include "engine/ThreadDorvex.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Statuses = std::vector<std::string>;

class WorkerRun : public ::testing::Test {
protected:
    struct Result {
        Statuses statuses;  // every text the window was asked to show, in order
        engine::RunOutcome outcome = engine::RunOutcome::Running;
        // The text the window shows at the end: the report or the error status.
        std::string last() const { return statuses.empty() ? std::string() : statuses.back(); }
    };
    // Sees each status text on the worker's thread, as the window's hook does; may ask the worker to stop.
    using StatusWatch = std::function<void(const std::string& text, engine::TThreadDorvex& worker)>;

    // The control document: these rules inside <Dorvexer>, or a control file as it is.
    void loadControl(const std::string& rules);
    void loadControlFile(const std::string& path);

    // A UTF-8 target with its XML declaration in the test's folder; its path.
    std::string target(const std::string& body, const std::string& name = "kunden.xml") const;

    // Runs the rules of `control` on the target to the end callback and the end of the worker's thread.
    Result run(const std::string& targetPath, const StatusWatch& watch = {});
    Result run(engine::RunInputs inputs, const StatusWatch& watch = {});

    // The output of a run on the target of that name.
    std::string output(const std::string& name = "kunden.xml") const;

    TempDir dir;
    engine::ControlDocument control;
};
