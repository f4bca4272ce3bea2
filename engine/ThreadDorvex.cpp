#include "engine/ThreadDorvex.h"

#include "engine/IntegerText.h"
#include "engine/OutputSchema.h"
#include "engine/OutputWriter.h"

#include <optional>
#include <vector>

namespace engine {

namespace {
const char* const kDeleting = "Lösche...";
const char* const kErrorPrefix = "Fehler: ";
const char* const kRemovedLine = "Gelöschte XML-Knoten: ";
const char* const kInsertedLine = "Durchgeführte Einfügungen: ";
const char* const kReplacedLine = "Durchgeführte Ersetzungen: ";
const char* const kLineEnd = "\r\n";
const char* const kTestRun = "Probelauf: nichts geschrieben";
}  // namespace

TThreadDorvex::TThreadDorvex(WorkerHooks hooks, RunInputs inputs)
    : m_hooks(std::move(hooks)), m_inputs(std::move(inputs))
{
}

TThreadDorvex::~TThreadDorvex() { wait(); }

void TThreadDorvex::start()
{
    m_thread = std::thread([this] { Execute(); });
}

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
    if (m_inputs.ruleFault) {  // the status the run would have reached at that rule, without the load
        m_outcome = RunOutcome::Error;
        show(kErrorPrefix + *m_inputs.ruleFault);
        return;
    }
    std::vector<std::string> ruleLines;
    const auto withRuleReport = [&ruleLines](std::string text) {
        for (const std::string& line : ruleLines)
            text += kLineEnd + line;
        return text;
    };
    std::optional<xml::Document> TargetDoc;
    // What becomes of the target's document when the run is done with it, written or a test run.
    const DocumentEnd targetEnd = m_inputs.programEndsAfterRun ? DocumentEnd::KeptToProgramEnd : DocumentEnd::Freed;
    ControlDocument noControl;
    std::optional<RunContext> run;
    std::string report;
    const xml::Schema* schema = m_inputs.control ? m_inputs.control->schema.get() : nullptr;
    // A result that breaks the schema: the error status, and whether the target broke it already. Only then
    // is the target checked, loaded once more.
    const auto schemaFailed = [&](const SchemaFailure& failure) {
        if (m_inputs.ruleReport) {
            const std::vector<std::string> lines = schemaReportLines(*schema, &failure.check());
            ruleLines.insert(ruleLines.end(), lines.begin(), lines.end());
        }
        m_outcome = RunOutcome::Error;
        show(withRuleReport(kErrorPrefix + schemaFailureMessage(*schema, failure.check(),
                                                                targetBreaksSchema(m_inputs.targetFileName, *schema))));
    };
    const auto schemaKept = [&] {
        if (schema && m_inputs.ruleReport) {
            const std::vector<std::string> lines = schemaReportLines(*schema, nullptr);
            ruleLines.insert(ruleLines.end(), lines.begin(), lines.end());
        }
    };
    try {
        TargetDoc.emplace(xml::Document::load(m_inputs.targetFileName, false, [this] { return m_stop.load(); }));
        show(kDeleting);
        run.emplace(RunContext{m_inputs.control ? *m_inputs.control : noControl,
                               *TargetDoc,
                               {},
                               show,
                               checkpoint,
                               m_inputs.ruleReport ? &ruleLines : nullptr});
        readNamespaces(*run);

        report += kRemovedLine + std::to_string(runRemovePhase(*run)) + kLineEnd;
        if (int inserted = runInsertPhase(*run); inserted > 0)
            report += kInsertedLine + std::to_string(inserted) + kLineEnd;
        if (int replaced = runReplacePhase(*run); replaced > 0)
            report += kReplacedLine + std::to_string(replaced) + kLineEnd;
        if (m_inputs.testRun) {
            runCountPhase(*run, report);
            if (schema)
                checkOutputOf(*TargetDoc, *schema, &run->namespaces, checkpoint);
        }
    } catch (const SchemaFailure& failure) {
        schemaFailed(failure);
        return;
    } catch (const std::exception& error) {
        // The run ends here: nothing is written, an earlier output file stays as it was.
        m_outcome = RunOutcome::Error;
        show(withRuleReport(kErrorPrefix + std::string(error.what())));
        return;
    }

    if (m_inputs.testRun) {
        schemaKept();
        letGo(std::move(*TargetDoc), targetEnd);
        TargetDoc.reset();
        m_outcome = RunOutcome::Report;
        show(withRuleReport(kTestRun + (kLineEnd + trimText(report))));
        return;
    }
    try {
        // The Count rules only read the target: they run here while it is saved on the other core. What they
        // throw, a stop among it, ends the stage before any failure of the save, and nothing is written;
        // "Speichern..." follows them. The schema checks the text the line pass wrote, which is what the
        // output will hold: the line pass trims the lines of a text that spans lines, which a type's length
        // or pattern may not allow.
        OutputHooks outputHooks{show, checkpoint, {}};
        if (schema)
            outputHooks.checkWritten = [&](int fd) { checkWrittenOutput(fd, *schema, &run->namespaces, checkpoint); };
        OutputWriter writer(*TargetDoc, m_inputs.targetFileName, std::move(outputHooks));
        {
            const xml::OneCoreOnly otherCoreSaves;
            runCountPhase(*run, report);
        }
        writer.finish(std::move(*TargetDoc), targetEnd);
        TargetDoc.reset();
        schemaKept();
    } catch (const SchemaFailure& failure) {
        schemaFailed(failure);
        return;
    } catch (const std::exception& error) {
        m_outcome = RunOutcome::Error;
        show(withRuleReport(kErrorPrefix + std::string(error.what())));
        return;
    }
    m_outcome = RunOutcome::Report;
    show(withRuleReport(trimText(report)));
}

}  // namespace engine
