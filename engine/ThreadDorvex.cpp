#include "engine/ThreadDorvex.h"

#include "engine/IntegerText.h"
#include "engine/OutputWriter.h"

#include <optional>

namespace engine {

namespace {
const char* const kDeleting = "Lösche...";
const char* const kErrorPrefix = "Fehler: ";
const char* const kRemovedLine = "Gelöschte XML-Knoten: ";
const char* const kInsertedLine = "Durchgeführte Einfügungen: ";
const char* const kReplacedLine = "Durchgeführte Ersetzungen: ";
const char* const kLineEnd = "\r\n";
}  // namespace

TThreadDorvex::TThreadDorvex(WorkerHooks hooks, RunInputs inputs)
    : m_hooks(std::move(hooks)), m_inputs(std::move(inputs))
{
}

TThreadDorvex::~TThreadDorvex() { wait(); }

void TThreadDorvex::start() { m_thread = std::thread([this] { Execute(); }); }

void TThreadDorvex::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

void TThreadDorvex::Execute()
{
    {
        xml::ThreadSetup perThread;  // released before the end callback, whatever ProcessFile did
        try {
            ProcessFile();
        } catch (...) {
            // Nothing may leave the thread's body; ProcessFile reports its failures itself.
            m_outcome = RunOutcome::Error;
        }
    }
    if (m_stop)
        m_outcome = RunOutcome::Stopped;
    if (m_hooks.onTerminate)
        m_hooks.onTerminate();
}

void TThreadDorvex::ProcessFile()
{
    const StatusFunction& show = m_hooks.showStatus;
    const std::function<void()> checkpoint = [this] {
        if (m_stop)
            throw RunStopped();
    };
    std::optional<xml::Document> TargetDoc;
    std::string report;
    try {
        TargetDoc.emplace(xml::Document::load(m_inputs.targetFileName, false, [this] { return m_stop.load(); }));
        show(kDeleting);
        ControlDocument noControl;
        RunContext run{m_inputs.control ? *m_inputs.control : noControl, *TargetDoc, {}, show, checkpoint};
        readNamespaces(run);

        report += kRemovedLine + std::to_string(runRemovePhase(run)) + kLineEnd;
        if (int inserted = runInsertPhase(run); inserted > 0)
            report += kInsertedLine + std::to_string(inserted) + kLineEnd;
        if (int replaced = runReplacePhase(run); replaced > 0)
            report += kReplacedLine + std::to_string(replaced) + kLineEnd;
        runCountPhase(run, report);
    } catch (const std::exception& error) {
        // The run ends here: nothing is written, an earlier output file stays as it was.
        m_outcome = RunOutcome::Error;
        show(kErrorPrefix + std::string(error.what()));
        return;
    }

    try {
        xml::Document doc = std::move(*TargetDoc);
        TargetDoc.reset();
        writeOutput(std::move(doc), m_inputs.targetFileName, show, checkpoint);
    } catch (const std::exception& error) {
        m_outcome = RunOutcome::Error;
        show(kErrorPrefix + std::string(error.what()));
        return;
    }
    m_outcome = RunOutcome::Report;
    show(trimText(report));
}

}  // namespace engine
