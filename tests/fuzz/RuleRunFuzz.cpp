// Fuzzes a whole rule run in-process: a control document and a target from the input, the worker run as
// the window runs it, in a folder of the harness's own. Besides memory and undefined-behaviour faults it
// checks what a run promises: the target and the control document are only read; a report comes with an
// output file and nothing else; an error leaves no file behind; the output is line-passed, well-formed XML
// (or, once a rule removed the root element, what is left of it).
//
// Input: the control document, a form feed (byte 12, never part of XML), the target. An input of odd length
// runs with the rule report (/r), whose lines follow the status: they too break lines with CR LF alone.
#include "engine/ThreadDorvex.h"
#include "xml/XmlDocument.h"

#include "FuzzCheck.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char* const kTargetName = "ziel.xml";

// The folder of this process's runs; removed at exit.
class Workspace {
public:
    Workspace()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "dorvexer-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        m_path = pattern;
    }
    ~Workspace()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(m_path))
            result.push_back(entry.path().filename().string());
        return result;
    }
    void clear() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_path))
            std::filesystem::remove_all(entry.path());
    }

private:
    std::filesystem::path m_path;
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

struct Run {
    std::vector<std::string> statuses;
    engine::RunOutcome outcome = engine::RunOutcome::Running;
};

Run runWorker(engine::ControlDocument& control, const std::string& target, bool ruleReport)
{
    Run run;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    engine::WorkerHooks hooks;
    hooks.showStatus = [&](const std::string& text) {
        // The worker never shows a text while it holds the control document lock.
        FUZZ_CHECK(control.lock.try_lock());
        control.lock.unlock();
        std::lock_guard guard(mutex);
        run.statuses.push_back(text);
    };
    hooks.onTerminate = [&] {
        std::lock_guard guard(mutex);
        ended = true;
        changed.notify_all();
    };
    engine::RunInputs inputs{target, &control};
    inputs.ruleReport = ruleReport;
    engine::TThreadDorvex worker(hooks, inputs);
    worker.start();
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended; });
    }
    worker.wait();
    run.outcome = worker.outcome();
    return run;
}

// Every line ends with CR LF, no CR stands anywhere else, and no line begins or ends with a byte 0..32.
void checkLinePassed(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        FUZZ_CHECK(end != std::string::npos);
        const std::string_view line(text.data() + start, end - start);
        FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
        if (!line.empty()) {
            FUZZ_CHECK(static_cast<unsigned char>(line.front()) > 32);
            FUZZ_CHECK(static_cast<unsigned char>(line.back()) > 32);
        }
        start = end + 2;
    }
}

bool parses(const std::string& text)
{
    try {
        xml::Document::parse(text, false);
        return true;
    } catch (const xml::XmlError&) {
        return false;
    }
}

// What the program writes it can read again. A rule may remove the root element; the output is then what
// is left of the document around it (maybe nothing at all), which a root element appended makes whole.
void checkReadable(const std::string& output)
{
    try {
        xml::Document::parse(output, false);
    } catch (const xml::XmlError& error) {
        if (!parses(output + "<fuzz-root/>"))
            fuzzcheck::fail(__FILE__, __LINE__, "the output is no well-formed XML",
                            std::string("  ") + error.what() + "\n  output: " + fuzzcheck::visible(output));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    xml::initialise();
    static xml::ThreadSetup quiet;
    workspace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\f');
    if (cut == std::string_view::npos)
        return 0;
    const std::string_view controlText = input.substr(0, cut);
    const std::string_view targetText = input.substr(cut + 1);

    engine::ControlDocument control;
    try {
        control.doc = std::make_unique<xml::Document>(xml::Document::parse(controlText, true));
    } catch (const xml::XmlError&) {
        return 0;  // the program starts no run without its control file
    }
    const std::string controlBefore = control.doc->toText();

    const Workspace& folder = workspace();
    folder.clear();
    const std::string target = folder.file(kTargetName);
    writeFile(target, targetText);

    const Run run = runWorker(control, target, size % 2 == 1);

    FUZZ_CHECK(!run.statuses.empty());
    const std::string& last = run.statuses.back();
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (last[i] == '\r')
            FUZZ_CHECK(i + 1 < last.size() && last[i + 1] == '\n');
        else if (last[i] == '\n')
            FUZZ_CHECK(i > 0 && last[i - 1] == '\r');
    }
    FUZZ_CHECK_EQ(readFile(target), std::string(targetText));
    FUZZ_CHECK_EQ(control.doc->toText(), controlBefore);
    std::vector<std::string> names = folder.names();
    if (run.outcome == engine::RunOutcome::Report) {
        FUZZ_CHECK(last.rfind("Gelöschte XML-Knoten: ", 0) == 0);
        FUZZ_CHECK(names.size() == 2);
        const std::string output = readFile(target + "_dorvexed.xml");
        checkLinePassed(output);
        checkReadable(output);
    } else {
        FUZZ_CHECK(run.outcome == engine::RunOutcome::Error);
        FUZZ_CHECK(last.rfind("Fehler: ", 0) == 0);
        if (names.size() != 1)
            fuzzcheck::fail(__FILE__, __LINE__, "an error left files behind",
                            "  status: " + fuzzcheck::visible(last) + "\n  files: " + std::to_string(names.size()));
    }
    return 0;
}
