/*
 * Turns an asynchronous worker into a blocking call for tests. The load functions fill the control
 * document, which run() hands to the worker by pointer together with the target's path. Status
 * texts are collected through a hook while the worker runs, and its outcome is read after it has
 * ended.
 */
#include "support/WorkerRun.h"

#include <future>
#include <memory>
#include <utility>

void WorkerRun::loadControl(const std::string& rules)
{
    control.doc = std::make_unique<xml::Document>(
        xml::Document::parse("<?xml version=\"1.0\"?>\n<Dorvexer>\n" + rules + "\n</Dorvexer>\n", true));
}

void WorkerRun::loadControlFile(const std::string& path)
{
    control.doc = std::make_unique<xml::Document>(xml::Document::load(path, true));
}

std::string WorkerRun::target(const std::string& body, const std::string& name) const
{
    return dir.write(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body + "\n");
}

WorkerRun::Result WorkerRun::run(const std::string& targetPath, const StatusWatch& watch)
{
    return run(engine::RunInputs{targetPath, &control}, watch);
}

WorkerRun::Result WorkerRun::run(engine::RunInputs inputs, const StatusWatch& watch)
{
    Result result;
    std::promise<void> ended;
    engine::TThreadDorvex* self = nullptr;
    engine::WorkerHooks hooks;
    hooks.showStatus = [&](const std::string& text) {
        // The worker never holds the control document lock while the window shows a text.
        if (control.lock.try_lock())
            control.lock.unlock();
        else
            ADD_FAILURE() << "the control document lock is held while the window shows: " << text;
        result.statuses.push_back(text);
        if (watch)
            watch(text, *self);
    };
    hooks.onTerminate = [&] { ended.set_value(); };
    engine::TThreadDorvex worker(hooks, std::move(inputs));
    // Set before start(), because the status hook dereferences it on the worker's thread.
    self = &worker;
    worker.start();
    // The end callback comes first, then the end of the thread; only after both are the outcome
    // and the collected statuses read.
    ended.get_future().wait();
    worker.wait();
    result.outcome = worker.outcome();
    return result;
}

// For "kunden.xml" this reads "kunden.xml_dorvexed.xml".
std::string WorkerRun::output(const std::string& name) const { return readBytes(dir.file(name + "_dorvexed.xml")); }
