// How quickly the real window answers: the window of the program, started in this process the way
// app/main.cpp starts it, with probes around it. Two figures matter:
//
//  - start-up: from the process's start to the moment the status area holds its first text and has been
//    painted with it (the aim is 150 ms on a small target);
//  - responsiveness during a run: a 5 ms timer on the window thread records every gap between its ticks
//    (the aim is that the event loop never stalls for more than 50 ms), every status text with the time it
//    arrived and the time it was painted, and, at the given moments, the context menu is opened through the
//    window's own context-menu event and the time until its first paint is taken.
//
//   dorvexer_window_latency --target FILE --control FILE [--menu-at-ms N]... [--hold-ms N]
//                           [--save-at-ms N]... [--save-on-text TEXT]... [--tick-ms N]
//                           [--work DIR] [--keep] [--texts]
//
//   --target FILE     the XML file to edit; it is hard-linked (or copied) into the work folder
//   --control FILE    the rules; copied into the work folder as the control file beside the "program"
//   --menu-at-ms N    opens the context menu N ms after main() was entered (may be given several times)
//   --hold-ms N       how long an opened menu stays open before it is hidden (default 250)
//   --save-at-ms N    N ms after main() was entered, triggers the menu's "save window position" command
//                     (what Ctrl+S does) and takes how long it keeps the window thread
//   --save-on-text T  the same, 100 ms after the first status text that starts with T (e.g. "Speichern")
//   --tick-ms N       the probe timer's interval (default 5)
//   --work DIR        the work folder (default: a new folder under /tmp, removed at the end)
//   --keep            keeps the work folder with the output file
//   --texts           lists every status text change, not only the first ten and the last one
//
// The window reads `<program>.xml` as its control file and takes a relative target name as relative to
// the program's folder, so the program path handed to the window is `<work>/dorvexer` and the target goes
// in by its bare file name, with /q so that the window closes itself when the run has ended.
//
// Times are printed in ms. "main" counts from the entry into main() (steady clock). "process" counts from
// the process's start as the kernel recorded it (/proc/self/stat, field 22) measured against CLOCK_BOOTTIME;
// that start time has the resolution of a clock tick (10 ms), so "process" figures carry that uncertainty,
// and the share before main() (loading Qt, libxml2 and the rest) is known only to a tick. For a finer
// figure, a shell can hand over the moment it started the benchmark in DORVEXER_LAUNCH_REALTIME (seconds
// since the epoch, as bash's $EPOCHREALTIME gives them); "launch" figures then count from there:
//   DORVEXER_LAUNCH_REALTIME=$EPOCHREALTIME bench/dorvexer_window_latency ...
//
// Examples (from the build folder):
//   QT_QPA_PLATFORM=offscreen bench/dorvexer_window_latency --target ../examples/kunden.xml
//       --control ../examples/dorvexer.xml
//   xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb bench/dorvexer_window_latency
//       --target /tmp/latency-data/orders.xml --control ../bench/rules.xml --menu-at-ms 3000 --menu-at-ms 9000
// (each on one line)

#include "app/DorvexerForm.h"
#include "app/ProgramStart.h"
#include "app/QtStart.h"
#include "xml/XmlDocument.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_mainEntry;
// Steps of the start-up, in ms after main() was entered.
double g_applicationReadyMs = -1;  // QApplication constructed
double g_xmlReadyMs = -1;          // xml::initialise and the thread set-up done
double g_windowBuiltMs = -1;       // TForm1 constructed

double nowMs() { return std::chrono::duration<double, std::milli>(Clock::now() - g_mainEntry).count(); }

double realSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double bootSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The process's start in seconds since boot: field 22 of /proc/self/stat, in clock ticks. The fields are
// counted after the command name's closing parenthesis, which itself may hold blanks.
std::optional<double> processStartSeconds()
{
    std::ifstream file("/proc/self/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int number = 3; fields >> field; ++number) {
        if (number == 22)
            return double(std::strtoull(field.c_str(), nullptr, 10)) / double(sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string firstLine(const QString& text, int width = 60)
{
    QString line = text.section(QLatin1Char('\n'), 0, 0);
    if (line.size() > width)
        line = line.left(width - 3) + QStringLiteral("...");
    if (text.contains(QLatin1Char('\n')))
        line += QStringLiteral(" [+%1 lines]").arg(text.count(QLatin1Char('\n')));
    return line.toStdString();
}

struct Options {
    std::string target;
    std::string control;
    std::vector<int> menuAtMs;
    int holdMs = 250;
    std::vector<int> saveAtMs;
    std::vector<std::string> saveOnText;
    int tickMs = 5;
    std::string work;
    bool keep = false;
    bool allTexts = false;
};

[[noreturn]] void usage(const char* message)
{
    std::fprintf(stderr,
                 "%s\nusage: dorvexer_window_latency --target FILE --control FILE [--menu-at-ms N]... "
                 "[--hold-ms N] [--tick-ms N] [--work DIR] [--keep] [--texts]\n",
                 message);
    std::exit(2);
}

Options parseOptions(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value after " + word).c_str());
            return argv[++i];
        };
        if (word == "--target")
            options.target = value();
        else if (word == "--control")
            options.control = value();
        else if (word == "--menu-at-ms")
            options.menuAtMs.push_back(std::atoi(value().c_str()));
        else if (word == "--save-at-ms")
            options.saveAtMs.push_back(std::atoi(value().c_str()));
        else if (word == "--save-on-text")
            options.saveOnText.push_back(value());
        else if (word == "--hold-ms")
            options.holdMs = std::atoi(value().c_str());
        else if (word == "--tick-ms")
            options.tickMs = std::max(1, std::atoi(value().c_str()));
        else if (word == "--work")
            options.work = value();
        else if (word == "--keep")
            options.keep = true;
        else if (word == "--texts")
            options.allTexts = true;
        else
            usage(("unknown argument " + word).c_str());
    }
    if (options.target.empty() || options.control.empty())
        usage("--target and --control are needed");
    return options;
}

// The work folder: the control file as `<work>/dorvexer.xml`, the target linked in under its own name.
std::string prepareWork(const Options& options)
{
    namespace fs = std::filesystem;
    std::string work = options.work;
    if (work.empty()) {
        char pattern[] = "/tmp/dorvexer-latency-XXXXXX";
        if (!mkdtemp(pattern))
            usage("cannot create a work folder under /tmp");
        work = pattern;
    } else {
        fs::create_directories(work);
    }
    const fs::path target = fs::absolute(options.target);
    const fs::path linked = fs::path(work) / target.filename();
    fs::remove(linked);
    std::error_code error;
    fs::create_hard_link(target, linked, error);
    if (error)
        fs::copy_file(target, linked, fs::copy_options::overwrite_existing);
    fs::copy_file(options.control, fs::path(work) / "dorvexer.xml", fs::copy_options::overwrite_existing);
    return fs::absolute(work).string();
}

struct TextChange {
    double arrivedMs;
    double paintedMs = -1;  // the first paint of the status area after the change
    std::string text;
};

struct MenuOpening {
    int plannedMs;
    double calledMs = -1;    // the context-menu event is sent to the window
    double returnedMs = -1;  // the window's handler returned (the menu is opened without a nested loop)
    double shownMs = -1;     // the menu's show event
    double paintedMs = -1;   // the menu's first paint
    double flushedMs = -1;   // the next turn of the event loop after that paint
    double hiddenMs = -1;
};

struct Save {
    std::string when;  // what triggered it
    double calledMs = -1;
    double returnedMs = -1;
};

// Watches the window from the outside: paints of the status area and of the menu, text changes, ticks.
class Probe : public QObject {
public:
    Probe(TForm1& form, const Options& options) : m_form(form), m_options(options)
    {
        m_form.MemoStatus->viewport()->installEventFilter(this);
        m_form.PopupMenu->installEventFilter(this);
        QObject::connect(m_form.MemoStatus, &QPlainTextEdit::textChanged, this, [this] { textChanged(); });
        for (int at : options.menuAtMs)
            m_menus.push_back(MenuOpening{at});
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(options.tickMs);
        QObject::connect(&m_ticker, &QTimer::timeout, this, [this] { tick(); });
    }

    // Before the window is shown: the first status text is set while it is shown.
    void beforeShow() { m_showCalledMs = nowMs(); }

    // After show(), before the event loop: the ticks and the planned menu openings start.
    void afterShow()
    {
        m_showReturnedMs = nowMs();
        m_lastTick = m_showReturnedMs;
        m_ticker.start();
        for (std::size_t i = 0; i < m_menus.size(); ++i) {
            const int delay = std::max(0, int(m_menus[i].plannedMs - nowMs()));
            QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, i] { openMenu(i); });
        }
        for (int at : m_options.saveAtMs)
            QTimer::singleShot(std::max(0, int(at - nowMs())), Qt::PreciseTimer, this,
                               [this, at] { save("at " + std::to_string(at) + " ms"); });
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            tick();
            m_ticker.stop();
            m_quitMs = nowMs();
        });
    }

    void report(double processToMainMs, std::optional<double> processStart, double launchToMainMs) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_form.MemoStatus->viewport() && event->type() == QEvent::Paint)
            statusPainted();
        else if (watched == m_form.PopupMenu) {
            if (event->type() == QEvent::Show && m_openMenu)
                m_openMenu->shownMs = nowMs();
            else if (event->type() == QEvent::Paint && m_openMenu && m_openMenu->paintedMs < 0) {
                MenuOpening* opening = m_openMenu;
                opening->paintedMs = nowMs();
                QTimer::singleShot(0, this, [opening] { opening->flushedMs = nowMs(); });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void tick()
    {
        const double now = nowMs();
        m_gaps.push_back({now - m_lastTick, now});
        m_lastTick = now;
    }

    void textChanged()
    {
        const QString text = m_form.MemoStatus->toPlainText();
        if (!m_changes.empty() && m_changes.back().text == text.toStdString())
            return;
        m_changes.push_back(TextChange{nowMs(), -1, text.toStdString()});
        for (std::size_t i = 0; i < m_options.saveOnText.size(); ++i) {
            const std::string& start = m_options.saveOnText[i];
            if (m_savedOnText.size() < m_options.saveOnText.size())
                m_savedOnText.resize(m_options.saveOnText.size(), false);
            if (!m_savedOnText[i] && m_changes.back().text.starts_with(start)) {
                m_savedOnText[i] = true;
                QTimer::singleShot(100, Qt::PreciseTimer, this,
                                   [this, start] { save("100 ms after \"" + start + "\""); });
            }
        }
    }

    void save(const std::string& when)
    {
        if (!m_form.isVisible())
            return;
        Save entry{when, nowMs()};
        m_form.miSave->trigger();
        entry.returnedMs = nowMs();
        m_saves.push_back(entry);
    }

    void statusPainted()
    {
        const double now = nowMs();
        if (m_firstStatusPaintMs < 0 && !m_form.MemoStatus->toPlainText().isEmpty()) {
            m_firstStatusPaintMs = now;
            QTimer::singleShot(0, this, [this] { m_firstStatusFlushedMs = nowMs(); });
        }
        for (auto it = m_changes.rbegin(); it != m_changes.rend() && it->paintedMs < 0; ++it)
            it->paintedMs = now;
    }

    void openMenu(std::size_t index)
    {
        MenuOpening& opening = m_menus[index];
        if (!m_form.isVisible())
            return;
        m_openMenu = &opening;
        const QPoint local(m_form.width() / 2, m_form.height() / 2);
        QContextMenuEvent event(QContextMenuEvent::Mouse, local, m_form.mapToGlobal(local));
        opening.calledMs = nowMs();
        QCoreApplication::sendEvent(&m_form, &event);
        opening.returnedMs = nowMs();
        QTimer::singleShot(m_options.holdMs, Qt::PreciseTimer, this, [this, &opening] {
            m_form.PopupMenu->hide();
            opening.hiddenMs = nowMs();
            if (m_openMenu == &opening)
                m_openMenu = nullptr;
        });
    }

    struct Gap {
        double length;
        double endMs;
    };

    TForm1& m_form;
    const Options& m_options;
    QTimer m_ticker;
    double m_lastTick = 0;
    double m_showCalledMs = -1;
    double m_showReturnedMs = -1;
    double m_firstStatusPaintMs = -1;
    double m_firstStatusFlushedMs = -1;
    double m_quitMs = -1;
    std::vector<Gap> m_gaps;
    std::vector<TextChange> m_changes;
    std::vector<MenuOpening> m_menus;
    MenuOpening* m_openMenu = nullptr;
    std::vector<Save> m_saves;
    std::vector<bool> m_savedOnText;
};

// The status text shown at a moment: the last change that arrived before it.
std::string textAt(const std::vector<TextChange>& changes, double ms)
{
    std::string text = "(none yet)";
    for (const TextChange& change : changes)
        if (change.arrivedMs <= ms)
            text = firstLine(QString::fromStdString(change.text), 40);
    return text;
}

void Probe::report(double processToMainMs, std::optional<double> processStart, double launchToMainMs) const
{
    auto fromProcess = [&](double mainMs) { return processStart ? processToMainMs + mainMs : -1.0; };
    std::printf("platform               %s\n", qPrintable(QGuiApplication::platformName()));
    std::printf("process -> main        %.0f ms (clock-tick resolution, +/-10 ms)\n", processToMainMs);
    if (launchToMainMs >= 0)
        std::printf("launch -> main         %.1f ms (DORVEXER_LAUNCH_REALTIME)\n", launchToMainMs);
    std::printf("QApplication ready     main +%.1f ms\n", g_applicationReadyMs);
    std::printf("xml set up             main +%.1f ms\n", g_xmlReadyMs);
    std::printf("window built           main +%.1f ms (TForm1 constructor)\n", g_windowBuiltMs);
    std::printf("show() called          main +%.1f ms\n", m_showCalledMs);
    std::printf("show() returned        main +%.1f ms (the first status text is set in here)\n", m_showReturnedMs);
    if (m_firstStatusPaintMs >= 0) {
        std::printf("first status painted   main +%.1f ms   process +%.0f ms", m_firstStatusPaintMs,
                    fromProcess(m_firstStatusPaintMs));
        if (launchToMainMs >= 0)
            std::printf("   launch +%.1f ms", launchToMainMs + m_firstStatusPaintMs);
        std::printf("\n  next loop turn       main +%.1f ms   process +%.0f ms", m_firstStatusFlushedMs,
                    fromProcess(m_firstStatusFlushedMs));
        if (launchToMainMs >= 0)
            std::printf("   launch +%.1f ms", launchToMainMs + m_firstStatusFlushedMs);
        std::printf("\n");
        if (!m_changes.empty())
            std::printf("  its text             \"%s\"\n",
                        firstLine(QString::fromStdString(m_changes.front().text)).c_str());
    } else {
        std::printf("first status painted   never\n");
    }

    // Gaps between ticks, from show() to the quit.
    std::vector<double> lengths;
    for (const Gap& gap : m_gaps)
        lengths.push_back(gap.length);
    std::sort(lengths.begin(), lengths.end());
    if (!lengths.empty()) {
        const auto percentile = [&](double p) {
            return lengths[std::min(lengths.size() - 1, std::size_t(p * double(lengths.size() - 1) + 0.5))];
        };
        const auto over = [&](double limit) {
            return std::count_if(lengths.begin(), lengths.end(), [limit](double l) { return l > limit; });
        };
        std::printf("ticks                  %zu at %d ms over %.0f ms\n", lengths.size(), m_options.tickMs,
                    m_quitMs - m_showReturnedMs);
        std::printf("gap max                %.1f ms\n", lengths.back());
        std::printf("gap p99.9 / p99 / p50  %.1f / %.1f / %.1f ms\n", percentile(0.999), percentile(0.99),
                    percentile(0.5));
        std::printf("gaps > 20 / > 50 ms    %td / %td\n", over(20), over(50));
        std::vector<Gap> longest = m_gaps;
        std::sort(longest.begin(), longest.end(), [](const Gap& a, const Gap& b) { return a.length > b.length; });
        longest.resize(std::min<std::size_t>(longest.size(), 5));
        for (const Gap& gap : longest)
            std::printf("  gap %7.1f ms ending at main +%.0f ms, status then: %s\n", gap.length, gap.endMs,
                        textAt(m_changes, gap.endMs - gap.length).c_str());
    }

    // Status texts.
    double worstPaint = 0;
    for (const TextChange& change : m_changes)
        if (change.paintedMs >= 0)
            worstPaint = std::max(worstPaint, change.paintedMs - change.arrivedMs);
    std::printf("status text changes    %zu, longest from change to paint %.1f ms\n", m_changes.size(), worstPaint);
    for (std::size_t i = 0; i < m_changes.size(); ++i) {
        if (!m_options.allTexts && i >= 10 && i + 1 < m_changes.size()) {
            if (i == 10)
                std::printf("  ... (--texts lists all)\n");
            continue;
        }
        const TextChange& change = m_changes[i];
        std::printf("  main +%8.1f ms  painted +%5.1f  %s\n", change.arrivedMs,
                    change.paintedMs >= 0 ? change.paintedMs - change.arrivedMs : -1.0,
                    firstLine(QString::fromStdString(change.text)).c_str());
    }

    // Menu openings.
    for (const MenuOpening& opening : m_menus) {
        if (opening.calledMs < 0) {
            std::printf("menu at %d ms          not opened (the window had closed)\n", opening.plannedMs);
            continue;
        }
        std::printf("menu at %d ms: opened at main +%.1f, handler %.1f ms, shown +%.1f, first paint +%.1f, "
                    "next loop turn +%.1f ms, status then: %s\n",
                    opening.plannedMs, opening.calledMs, opening.returnedMs - opening.calledMs,
                    opening.shownMs >= 0 ? opening.shownMs - opening.calledMs : -1.0,
                    opening.paintedMs >= 0 ? opening.paintedMs - opening.calledMs : -1.0,
                    opening.flushedMs >= 0 ? opening.flushedMs - opening.calledMs : -1.0,
                    textAt(m_changes, opening.calledMs).c_str());
    }
    // Saves of the window position.
    for (const Save& entry : m_saves)
        std::printf("save %s: at main +%.1f, kept the window thread %.1f ms, status then: %s\n", entry.when.c_str(),
                    entry.calledMs, entry.returnedMs - entry.calledMs, textAt(m_changes, entry.calledMs).c_str());
    std::printf("quit                   main +%.0f ms\n", m_quitMs);
}

}  // namespace

int main(int argc, char* argv[])
{
    g_mainEntry = Clock::now();
    const double bootAtMain = bootSeconds();
    const double realAtMain = realSeconds();
    const std::optional<double> processStart = processStartSeconds();
    const double processToMainMs = processStart ? (bootAtMain - *processStart) * 1000.0 : -1.0;
    const char* launch = std::getenv("DORVEXER_LAUNCH_REALTIME");
    const double launchToMainMs = launch && *launch ? (realAtMain - std::strtod(launch, nullptr)) * 1000.0 : -1.0;

    // The start of app/main.cpp, step by step.
    app::setUpAllocator();
    const Options options = parseOptions(argc, argv);
    const double workStartMs = nowMs();
    const std::string work = prepareWork(options);
    const double workMs = nowMs() - workStartMs;
    const std::string program = work + "/dorvexer";
    const std::vector<std::string> arguments{std::filesystem::path(options.target).filename().string(), "/q"};

    const std::string loadBefore = loadAverage();
    int status = 2;
    {
        app::QtArguments qtArguments(argv[0]);
        QApplication application(qtArguments.argc, qtArguments.argv);
        QApplication::setApplicationName(QStringLiteral("Dorvexer"));
        app::useGermanTexts();
        g_applicationReadyMs = nowMs();
        xml::initialise();
        xml::ThreadSetup quiet;
        g_xmlReadyMs = nowMs();

        TForm1 Form1(program, arguments);
        g_windowBuiltMs = nowMs();
        Probe probe(Form1, options);
        probe.beforeShow();
        Form1.show();
        probe.afterShow();
        application.exec();
        const double loopEndedMs = nowMs();

        std::printf("work folder            %s (prepared in %.1f ms, inside the figures below)\n", work.c_str(),
                    workMs);
        std::printf("target                 %s\n", options.target.c_str());
        std::printf("load average           before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
        probe.report(processToMainMs, processStart, launchToMainMs);
        std::printf("event loop ended       main +%.0f ms\n", loopEndedMs);
        std::printf("last status text       %s\n", firstLine(QString::fromStdString(Form1.statusText()), 200).c_str());
        status = Form1.exitStatus();
        std::printf("exit status            %d\n", status);
        std::fflush(stdout);
    }
    if (!options.keep) {
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }
    return status;
}
