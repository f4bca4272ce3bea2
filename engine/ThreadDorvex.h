// The worker that carries out one rule run on its own thread.
#pragma once

#include "engine/ControlDocument.h"
#include "engine/Phases.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace engine {

// What the owner hands the worker: the engine knows no window.
struct WorkerHooks {
    StatusFunction showStatus;          // returns once the window shows the text
    std::function<void()> onTerminate;  // carried out on the window thread; the worker waits for it
};

// How a run ended: with its report, with the error status, or stopped because the program closed.
enum class RunOutcome { Running, Report, Error, Stopped };

struct RunInputs {
    RunInputs(std::string target, ControlDocument* controlDocument)
        : targetFileName(std::move(target)), control(controlDocument)
    {
    }

    std::string targetFileName;
    ControlDocument* control = nullptr;
    // A rule fault found before the load (firstRuleFault): the run ends with it at once.
    std::optional<std::string> ruleFault;
    // Every phase runs in memory and nothing is written; the report says so in a line before it.
    bool testRun = false;
    // After the report or the error status, one line per rule that ran: its selection's size, followed by
    // the paths of its first nodes, or for none why it selected nothing where that can be told.
    bool ruleReport = false;
    // The program ends when the run has ended (/q): the target's document is left to the end of the process,
    // which hands its memory back at once, instead of being freed node by node.
    bool programEndsAfterRun = false;
};

class TThreadDorvex {
public:
    TThreadDorvex(WorkerHooks hooks, RunInputs inputs);  // created suspended
    ~TThreadDorvex();                                    // waits for the thread to end
    TThreadDorvex(const TThreadDorvex&) = delete;
    TThreadDorvex& operator=(const TThreadDorvex&) = delete;

    // Runs Execute on its own thread; throws std::system_error when no thread can be made.
    void start();
    // Asks the run to stop at its next check point without writing anything; used when the program
    // closes during a run. Only for that: a run has no cancel command.
    void requestStop() { m_stop = true; }
    // Waits for the thread to end; the end callback must not be waiting on the caller's thread.
    void wait();
    // Known once the end callback runs.
    RunOutcome outcome() const { return m_outcome; }

private:
    void Execute();      // per-thread set-up, ProcessFile, release, then the end callback
    void ProcessFile();  // never holds the control document lock while showStatus waits

    WorkerHooks m_hooks;
    RunInputs m_inputs;
    std::atomic<bool> m_stop{false};
    std::atomic<RunOutcome> m_outcome{RunOutcome::Running};
    std::thread m_thread;
};

}  // namespace engine
