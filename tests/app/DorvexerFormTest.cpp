/*
 * Drives the real main window through start-up, runs, keyboard commands, drag and drop, the open
 * dialog, saved window settings and closing, and checks what a user would find on the screen and
 * on disk. The tests share no folder or window: each creates a fresh temporary folder where it
 * needs files, and builds its window on that folder's paths. Showing the window starts the run for
 * a target named in the arguments, so files, locks and event filters have to be in place before
 * the show. Results from the worker thread arrive through the event loop, which is why the checks
 * after a run poll instead of comparing once.
 */
#include "app/DorvexerForm.h"
#include "app/ProgramStart.h"
#include "app/QtStart.h"
#include "support/QtFiles.h"
#include "xml/XmlDocument.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeView>
#include <QUrl>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The window with its two seams to the outside replaced, so no modal dialog ever opens.
class TestForm : public TForm1 {
public:
    using TForm1::TForm1;

    // Stands in for the file dialog: counts the request and answers at once with the prepared
    // choice. An empty vector is the answer of a cancelled dialog, so a test that leaves choice
    // unset exercises the cancel path.
    std::vector<std::string> chooseTargetFiles() override
    {
        ++fileRequests;
        return choice ? std::vector<std::string>{*choice} : std::vector<std::string>{};
    }
    // Collects the message instead of showing it, so a test can check both the text and that
    // exactly the expected number of reports was made.
    void showErrorReport(const std::string& message) override { errorReports.push_back(message); }

    // Counts cancelled requests too, so a test can tell "asked and cancelled" from "did not ask".
    int fileRequests = 0;
    std::optional<std::string> choice;  // none: the dialog is cancelled
    std::vector<std::string> errorReports;
};

// Keeps the window's queued calls from being carried out: a worker handing one over stays blocked in it.
class HandOverBlocker : public QObject {
public:
    // Returning true ends the delivery, so the window does not carry out the queued call. Other
    // events pass, because the window still has to be shown and painted while the calls are held
    // back.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::MetaCall)
            return false;
        held = true;
        return true;
    }
    // Set on the first call caught and not reset. The filter runs in the window's own thread, the
    // same one that polls this flag, so it needs no lock.
    bool held = false;
};

// The single rule removes the elements named a. Together with kTarget, which contains one of them,
// it yields the count 1 in kReport; a change to either constant has to be carried over to that
// text and to the other expected counts.
const QByteArray kControl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<Dorvexer>\n"
                            "  <Remove xpath=\"//a\"/>\n"
                            "</Dorvexer>\n";
// Sixteen bytes including the line feed (3 + 4 + 4 + 4 + 1). The open dialog test compares the
// size column with "16 Bytes", so this text cannot change length without that expectation changing
// too.
const QByteArray kTarget = "<r><a/><b/></r>\n";
// The a element is not closed before the end tag of r, so parsing fails and the run ends in an
// error instead of a report.
const QByteArray kBrokenTarget = "<r><a></r>\n";
const QString kReport = QString::fromUtf8("Gelöschte XML-Knoten: 1");
// Lines are separated by CR LF because the window's status text and the clipboard are compared
// with this constant unchanged.
const QString kUsage = QString::fromUtf8("Aufruf:\r\n"
                                         "dorvexer Dateiname[.xml] [/l] [/q]\r\n"
                                         "/l Log-Datei schreiben\r\n"
                                         "/q Automatisch beenden");
const QString kNothingToSave = QString::fromUtf8("Keine Steuerdatei geladen: Fensterposition nicht gespeichert");

// Passes the length along, so the conversion does not stop at a zero byte within the text.
QString fromStd(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
QString statusOf(const TForm1& form) { return fromStd(form.statusText()); }

// True when both buttons are usable. Its negation would also hold with one button still enabled,
// which is why the tests for the locked state query the two buttons separately.
bool buttonsEnabled(const TForm1& form) { return form.ButtonOpen->isEnabled() && form.ButtonClose->isEnabled(); }

// One test's folder: the program "dorvexer" with its control file "dorvexer.xml" and targets beside it.
class Folder {
public:
    // The temporary folder is deleted together with this object. The tests declare the Folder
    // before the window, so the window is destroyed first and its files outlive it, also when a
    // failed check returns early.
    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString programPath() const { return path("dorvexer"); }
    QString controlPath() const { return path("dorvexer.xml"); }
    QString logPath() const { return path("dorvexer.log"); }
    // The suffix is added to the full file name, extension included: "kunden.xml" becomes
    // "kunden.xml_dorvexed.xml".
    QString outputPath(const QString& target) const { return path(target + "_dorvexed.xml"); }

    // Builds the window without showing it, so no run has started yet. That gives the caller time
    // to set the dialog's answer, take the control document's lock or install an event filter. The
    // arguments are passed without the program's name, which is a parameter of its own.
    std::unique_ptr<TestForm> form(const QStringList& arguments = {}) const
    {
        std::vector<std::string> words;
        for (const QString& argument : arguments)
            words.push_back(argument.toStdString());
        return std::make_unique<TestForm>(programPath().toStdString(), words);
    }

private:
    QTemporaryDir m_dir;
};

// The window as a user gets it: shown (its start-up runs) and active, so its shortcuts work.
bool showActive(TForm1& form)
{
    form.show();
    form.activateWindow();
    // False when the window has not become active within Qt's waiting time. Callers check it,
    // since shortcuts sent to an inactive window would have no effect and the failure would show
    // up later in a misleading place.
    return QTest::qWaitForWindowActive(&form);
}

// Keys go where a keyboard sends them: to the window's focused control.
void press(TForm1& form, const QKeySequence& keys)
{
    // Null as long as no control in the window has the focus; the keys then go to the window
    // itself.
    QWidget* focused = form.focusWidget();
    QTest::keySequence(focused ? focused : &form, keys);
}

// Comparing the beginning alone is meant for error texts whose remainder comes from the XML
// parser. A test of those fixes "Fehler: " and leaves the parser's wording open.
bool statusMatches(const QString& actual, const QString& expected, bool prefixOnly)
{
    return prefixOnly ? actual.startsWith(expected) : actual == expected;
}

// What is selected before Ctrl+C. TwoLineParts covers a selection that begins and ends inside a
// line and spans a line break.
enum class Selection { None, All, TwoLineParts };

// The places for a right click: the free window surface, the status area and the two buttons.
enum class Spot { Surface, Status, ButtonOpen, ButtonClose };

QWidget* widgetAt(TForm1& form, Spot spot)
{
    switch (spot) {
    // A text field is a scroll area, and its viewport is the child widget lying under the mouse.
    // An event sent to the field itself would skip the path a real click takes.
    case Spot::Status: return form.MemoStatus->viewport();
    case Spot::ButtonOpen: return form.ButtonOpen;
    case Spot::ButtonClose: return form.ButtonClose;
    // Leaves the switch so that the window itself is returned; the return stands after the switch
    // so the function has a result on every path.
    case Spot::Surface: break;
    }
    return &form;
}

// The names a file dialog lists in its current folder, sorted.
QStringList listedNames(QFileDialog& dialog)
{
    QStringList names;
    // Finds the list by the object name Qt gives it inside its own dialog. If there is no such
    // list the result is empty, and the comparison in the caller fails.
    if (const auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"))) {
        // The rows are counted below the view's root index, because the model holds the whole tree
        // of folders and the view shows one of them.
        const QModelIndex folder = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(folder); ++row)
            names << list->model()->index(row, 0, folder).data().toString();
    }
    // Sorting makes the result independent of the order in which the dialog arranges files.
    names.sort();
    return names;
}

// The status area's lines that the field breaks into more than one line.
QStringList wrappedLines(const QPlainTextEdit& memo)
{
    QStringList wrapped;
    const QTextDocument& document = *memo.document();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        document.documentLayout()->blockBoundingRect(block);  // lays the line out
        // A line that fits has exactly one layout line. Comparing with 1 also reports a block that
        // has not been laid out and has zero lines, so a missing layout cannot pass as "nothing
        // wrapped".
        if (block.layout()->lineCount() != 1)
            wrapped << block.text();
    }
    return wrapped;
}

}  // namespace

// Lets the two enums be columns of a test's data table. The macro specialises a Qt template and
// has to stand outside a namespace, before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(Selection)
Q_DECLARE_METATYPE(Spot)

class DorvexerFormTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots. It finds a test's data by name: startUp_data
    // fills the table and startUp then runs once per row. A renamed test therefore needs its _data
    // slot renamed with it, or it runs without its rows.
    void initTestCase();

    void startUp_data();
    void startUp();
    void commandsWhenIdle_data();
    void commandsWhenIdle();
    void runLocksTheControls();
    void restartAndOpenAfterARun_data();
    void restartAndOpenAfterARun();
    void switchesAtTheEndOfARun_data();
    void switchesAtTheEndOfARun();

    void copyTakesTheWholeStatus_data();
    void copyTakesTheWholeStatus();
    void transparencyToggles_data();
    void transparencyToggles();
    void menuOpensOnARightClickDuringARun_data();
    void menuOpensOnARightClickDuringARun();
    void droppedFileStartsARun_data();
    void droppedFileStartsARun();
    void laidOutTextsFit_data();
    void laidOutTextsFit();

    void openDialogListsByItsFilters_data();
    void openDialogListsByItsFilters();
    void qtTextsAreGerman();
    void openDialogDetailsReadInFull();
    void openDialogShowsNamesWhole_data();
    void openDialogShowsNamesWhole();

    void restoresWindowSettings_data();
    void restoresWindowSettings();
    void restoresOnlyWhatTheControlFileHolds_data();
    void restoresOnlyWhatTheControlFileHolds();
    void savesWindowSettings_data();
    void savesWindowSettings();
    void refusesToSaveWindowSettings_data();
    void refusesToSaveWindowSettings();

    void closingDuringARunStopsTheWorker();
    void destroyingReleasesAWorkerBlockedInAHandOver();

    void errorReportText_data();
    void errorReportText();

private:
    // Optional because the object may be created only after xml::initialise() has run, which is
    // later than the construction of the test class. It then lives as long as the test object.
    std::optional<xml::ThreadSetup> m_quiet;
};

void DorvexerFormTest::initTestCase()
{
    // Has to come before the thread setup in the next line and before the first window is built.
    xml::initialise();
    m_quiet.emplace();
    // Several tests close their window, and it is the last one open. With Qt's default that would
    // ask the application to quit in the middle of the test series.
    QApplication::setQuitOnLastWindowClosed(false);
    app::useGermanTexts();                     // as the program starts
    QStandardPaths::setTestModeEnabled(true);  // the file dialog keeps its state in a settings file
}

// ---- start-up and run control ----

void DorvexerFormTest::startUp_data()
{
    // clang-format off
    QTest::addColumn<bool>("controlExists");
    // Ignored where controlExists is false; those rows pass an empty array to fill the column.
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("prefixOnly");

    // The target exists and /q is given, so the row shows two things: the missing control file
    // prevents the run, and without a run /q does not close the window.
    QTest::newRow("control file missing, existing target named")
        << false << QByteArray() << QStringList{"kunden", "/q"}
        << "Steuerdatei dorvexer.xml nicht gefunden!" << false;
    QTest::newRow("control file missing, no arguments")
        << false << QByteArray() << QStringList{}
        << "Steuerdatei dorvexer.xml nicht gefunden!" << false;
    // The end tag of Remove is missing. The control file is read at start-up, so the error shows
    // without a run having begun, although the named target exists.
    QTest::newRow("control file not well-formed, existing target named")
        << true << QByteArray("<Dorvexer><Remove></Dorvexer>") << QStringList{"kunden", "/q"}
        << "Fehler: " << true;
    QTest::newRow("no arguments") << true << kControl << QStringList{} << kUsage << false;
    // The name is given without an extension and the message reads "fehlt.xml", so the row also
    // covers the completion of the file name.
    QTest::newRow("named target missing")
        << true << kControl << QStringList{"fehlt", "/q"} << "XML-Datei fehlt.xml nicht gefunden!" << false;
    // clang-format on
}

void DorvexerFormTest::startUp()
{
    QFETCH(bool, controlExists);
    QFETCH(QByteArray, control);
    QFETCH(QStringList, arguments);
    QFETCH(QString, status);
    QFETCH(bool, prefixOnly);

    Folder folder;
    QVERIFY(folder.isValid());
    if (controlExists)
        QVERIFY(writeFile(folder.controlPath(), control));
    // Written in every row, also where the arguments name another file, so that the check for a
    // missing output file at the end means something: a run on it would have been possible.
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    const auto form = folder.form(arguments);

    QVERIFY(showActive(*form));

    // Compared once, without polling: in these rows the text is in place by the time the window is
    // active, because no worker takes part. The actual text is printed on failure.
    QVERIFY2(statusMatches(statusOf(*form), status, prefixOnly), qPrintable(statusOf(*form)));
    QVERIFY(!form->runInProgress());
    // No target was accepted, so the title still shows the program's name and not a file name.
    QCOMPARE(form->windowTitle(), QStringLiteral("Dorvexer"));
    // The icon is drawn from the program's SVG at the sizes it offers a window manager, and at no other.
    QCOMPARE(form->windowIcon().availableSizes(), (QList<QSize>{{16, 16}, {32, 32}, {48, 48}}));
    // The ratio 1.0 asks for pixmaps in plain pixels; otherwise a scaled screen could return a
    // larger one and the sizes would differ.
    for (const int size : {16, 32, 48})
        QCOMPARE(form->windowIcon().pixmap(QSize(size, size), 1.0).size(), QSize(size, size));
    QVERIFY(buttonsEnabled(*form));
    // Two rows pass /q with an existing target and one with a missing one. The window staying open
    // lets the user read why nothing was run.
    QVERIFY(form->isVisible());
    QVERIFY(!QFileInfo::exists(folder.outputPath("kunden.xml")));
}

void DorvexerFormTest::commandsWhenIdle_data()
{
    // clang-format off
    QTest::addColumn<QKeySequence>("keys");
    // Moves the focus to ButtonOpen before the key is sent. The same Enter key then asks for a
    // file instead of closing, as the two Enter rows show.
    QTest::addColumn<bool>("focusOnOpen");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("fileRequests");

    QTest::newRow("Ctrl+W closes") << QKeySequence("Ctrl+W") << false << true << 0;
    QTest::newRow("Escape closes") << QKeySequence(Qt::Key_Escape) << false << true << 0;
    QTest::newRow("Enter presses Schließen") << QKeySequence(Qt::Key_Return) << false << true << 0;
    QTest::newRow("Enter on Öffnen asks for a file") << QKeySequence(Qt::Key_Return) << true << false << 1;
    QTest::newRow("Ctrl+O asks for a file") << QKeySequence("Ctrl+O") << false << false << 1;
    // Ctrl+N repeats the last target. Before the first run there is none, so it falls back to
    // asking for a file.
    QTest::newRow("Ctrl+N before any run asks for a file") << QKeySequence("Ctrl+N") << false << false << 1;
    // clang-format on
}

void DorvexerFormTest::commandsWhenIdle()
{
    QFETCH(QKeySequence, keys);
    QFETCH(bool, focusOnOpen);
    QFETCH(bool, closes);
    QFETCH(int, fileRequests);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    // The starting focus is what makes Enter close the window, so the test pins it before sending
    // a key.
    QCOMPARE(form->focusWidget(), form->ButtonClose);
    if (focusOnOpen)
        form->ButtonOpen->setFocus(Qt::TabFocusReason);
    // The button drawn as the default is the one Enter presses.
    QCOMPARE(form->ButtonClose->isDefault(), !focusOnOpen);
    QCOMPARE(form->ButtonOpen->isDefault(), focusOnOpen);

    press(*form, keys);

    QCOMPARE(!form->isVisible(), closes);
    QCOMPARE(form->fileRequests, fileRequests);
    // A cancelled dialog changes nothing.
    QCOMPARE(statusOf(*form), kUsage);
    QCOMPARE(form->windowTitle(), QStringLiteral("Dorvexer"));
    QVERIFY(!form->runInProgress());
    QVERIFY(buttonsEnabled(*form));
}

void DorvexerFormTest::runLocksTheControls()
{
    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    const auto form = folder.form({"kunden"});
    // Gives the dialog an answer, so that a shortcut slipping through the lock would lead to a
    // real request with a file and not end as a harmless cancel.
    form->choice = folder.path("kunden.xml").toStdString();

    // The run waits for the control document after showing its first text, as long as this test holds it.
    std::unique_lock held(form->ControlDoc.lock);
    // The lock above is taken before this, because showing the window starts the run. It is also
    // declared after the window: when a check fails and returns, the lock is released first and
    // the window's destruction does not meet a worker still waiting for it.
    QVERIFY(showActive(*form));
    QTRY_COMPARE(statusOf(*form), QString::fromUtf8("Lösche..."));

    QVERIFY(form->runInProgress());
    QVERIFY(!form->ButtonOpen->isEnabled());
    QVERIFY(!form->ButtonClose->isEnabled());
    QCOMPARE(form->windowTitle(), QStringLiteral("kunden.xml"));
    // Return and Enter are two different keys, the main one and the one on the number pad. Both
    // are tried along with the menu shortcuts and Escape.
    for (const char* keys : {"Ctrl+O", "Ctrl+N", "Ctrl+W", "Return", "Enter", "Esc"}) {
        press(*form, QKeySequence(QString::fromLatin1(keys)));
        // Sent a second time, directly to the window. The buttons are disabled at this point, so
        // the key may reach the window by either way and neither may have an effect.
        QTest::keySequence(form.get(), QKeySequence(QString::fromLatin1(keys)));
        QVERIFY2(form->isVisible(), keys);
        QVERIFY2(form->runInProgress(), keys);
    }
    QCOMPARE(form->fileRequests, 0);

    // Lets the worker go on. From here the run ends normally, which shows that the keys pressed
    // meanwhile neither cancelled it nor were kept for later.
    held.unlock();
    QTRY_VERIFY(!form->runInProgress());
    QCOMPARE(statusOf(*form), kReport);
    QVERIFY(buttonsEnabled(*form));
    QCOMPARE(form->windowTitle(), QStringLiteral("kunden.xml"));
    QVERIFY(QFileInfo::exists(folder.outputPath("kunden.xml")));
    QVERIFY(form->isVisible());
}

void DorvexerFormTest::restartAndOpenAfterARun_data()
{
    // clang-format off
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<bool>("deleteTarget");
    QTest::addColumn<QString>("choice");  // empty: the dialog is cancelled
    QTest::addColumn<int>("fileRequests");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("title");
    // Also decides whether a run is expected to start at all: the test derives that from this
    // column being non-empty.
    QTest::addColumn<QString>("output");  // the output file the action writes; empty: none

    QTest::newRow("Ctrl+N runs the same target again")
        << QKeySequence("Ctrl+N") << false << "" << 0 << kReport << "kunden.xml" << "kunden.xml";
    // The first run's status and title stay, since cancelling the dialog starts nothing. The one
    // request shows that the deleted target was noticed before a run was begun.
    QTest::newRow("Ctrl+N after the target was deleted asks, cancelled")
        << QKeySequence("Ctrl+N") << true << "" << 1 << kReport << "kunden.xml" << "";
    QTest::newRow("Ctrl+N after the target was deleted asks, new file chosen")
        << QKeySequence("Ctrl+N") << true << "andere.xml" << 1
        << QString::fromUtf8("Gelöschte XML-Knoten: 2") << "andere.xml" << "andere.xml";
    QTest::newRow("Ctrl+O cancelled changes nothing")
        << QKeySequence("Ctrl+O") << false << "" << 1 << kReport << "kunden.xml" << "";
    // The message names the missing file while the title keeps "kunden.xml": a file that was not
    // accepted does not become the current target.
    QTest::newRow("Ctrl+O with a missing file")
        << QKeySequence("Ctrl+O") << false << "fehlt.xml" << 1
        << "XML-Datei fehlt.xml nicht gefunden!" << "kunden.xml" << "";
    QTest::newRow("Ctrl+O runs the chosen file")
        << QKeySequence("Ctrl+O") << false << "andere.xml" << 1
        << QString::fromUtf8("Gelöschte XML-Knoten: 2") << "andere.xml" << "andere.xml";
    // clang-format on
}

void DorvexerFormTest::restartAndOpenAfterARun()
{
    QFETCH(QKeySequence, keys);
    QFETCH(bool, deleteTarget);
    QFETCH(QString, choice);
    QFETCH(int, fileRequests);
    QFETCH(QString, status);
    QFETCH(QString, title);
    QFETCH(QString, output);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    // Contains two a elements against one in kunden.xml. The count in the report, 2 or 1,
    // therefore tells which file was processed.
    QVERIFY(writeFile(folder.path("andere.xml"), "<r><a/><a/></r>"));
    const auto form = folder.form({"kunden"});
    if (!choice.isEmpty())
        form->choice = folder.path(choice).toStdString();
    QVERIFY(showActive(*form));
    // The run started by showing the window has to be over first, as the commands under test are
    // locked while it lasts.
    QTRY_VERIFY(!form->runInProgress());
    QCOMPARE(statusOf(*form), kReport);
    // Deletes the first run's output. If the file exists at the end, the command under test has
    // written it.
    QVERIFY(QFile::remove(folder.outputPath("kunden.xml")));
    if (deleteTarget)
        QVERIFY(QFile::remove(folder.path("kunden.xml")));

    press(*form, keys);

    // Checked without polling: a run counts as in progress as soon as the key has been handled. In
    // the rows without an output nothing may have started, so the value is false at once.
    QCOMPARE(form->runInProgress(), !output.isEmpty());
    QTRY_VERIFY(!form->runInProgress());
    QCOMPARE(form->fileRequests, fileRequests);
    QCOMPARE(statusOf(*form), status);
    QCOMPARE(form->windowTitle(), title);
    QVERIFY(buttonsEnabled(*form));
    QCOMPARE(QFileInfo::exists(folder.outputPath("kunden.xml")), output == QStringLiteral("kunden.xml"));
    QCOMPARE(QFileInfo::exists(folder.outputPath("andere.xml")), output == QStringLiteral("andere.xml"));
}

void DorvexerFormTest::switchesAtTheEndOfARun_data()
{
    // clang-format off
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("prefixOnly");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("logged");

    QTest::newRow("/q after a report")
        << QStringList{"kunden", "/q"} << kTarget << kReport << false << true << false;
    // An error counts as the end of a run just as a report does, so /q closes the window here as
    // well.
    QTest::newRow("/q after an error")
        << QStringList{"kunden", "/q"} << kBrokenTarget << "Fehler: " << true << true << false;
    QTest::newRow("/l writes the entry, the window stays")
        << QStringList{"kunden", "/l"} << kTarget << kReport << false << false << true;
    // Switches are accepted with a hyphen and in capitals too. The log receives the error text in
    // place of a report.
    QTest::newRow("-L and -Q after an error")
        << QStringList{"kunden", "-L", "-Q"} << kBrokenTarget << "Fehler: " << true << true << true;
    QTest::newRow("/l /q after a report")
        << QStringList{"kunden", "/l", "/q"} << kTarget << kReport << false << true << true;
    // The target is not found, so no run begins, and /q acts at the end of a run. The message
    // stays readable in the open window.
    QTest::newRow("/q with a missing target keeps the window")
        << QStringList{"fehlt", "/q"} << kTarget << "XML-Datei fehlt.xml nicht gefunden!" << false << false << false;
    // clang-format on
}

void DorvexerFormTest::switchesAtTheEndOfARun()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, target);
    QFETCH(QString, status);
    QFETCH(bool, prefixOnly);
    QFETCH(bool, closes);
    QFETCH(bool, logged);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), target));
    const auto form = folder.form(arguments);

    // Shown without waiting for activation: with /q the window may already have closed again
    // before it could become active, and the wait would then fail.
    form->show();
    // Also true at once when no run was started, as in the row with the missing target.
    QTRY_VERIFY(!form->runInProgress());
    if (closes) {
        QTRY_VERIFY(!form->isVisible());
    } else {
        // Carries out events still waiting, so that a close request queued at the end of the run
        // would take effect before the window is checked.
        QCoreApplication::processEvents();
        QVERIFY(form->isVisible());
    }
    QVERIFY2(statusMatches(statusOf(*form), status, prefixOnly), qPrintable(statusOf(*form)));
    // An entry is the file name, the status text and an empty line, with CR LF throughout. For the
    // report this is "kunden.xml", then "Gelöschte XML-Knoten: 1", then the empty line. The log
    // starts out missing, so the whole file is this one entry.
    if (logged)
        QCOMPARE(readAll(folder.logPath()), "kunden.xml\r\n" + QByteArray(form->statusText().c_str()) + "\r\n\r\n");
    else
        QVERIFY(!QFileInfo::exists(folder.logPath()));
}

// ---- copy, select all, transparency ----

void DorvexerFormTest::copyTakesTheWholeStatus_data()
{
    // clang-format off
    QTest::addColumn<bool>("focusOnStatus");
    QTest::addColumn<Selection>("selection");
    QTest::addColumn<QString>("copied");

    QTest::newRow("Ctrl+C without selection") << false << Selection::None << kUsage;
    QTest::newRow("Ctrl+A, Ctrl+C") << false << Selection::All << kUsage;
    QTest::newRow("Ctrl+C without selection in the status area") << true << Selection::None << kUsage;
    QTest::newRow("Ctrl+A, Ctrl+C in the status area") << true << Selection::All << kUsage;
    // The line break inside the selection has to arrive as CR LF, although the text field keeps it
    // as a single character.
    QTest::newRow("selected parts of two lines") << true << Selection::TwoLineParts << "ruf:\r\ndorv";
    // clang-format on
}

void DorvexerFormTest::copyTakesTheWholeStatus()
{
    QFETCH(bool, focusOnStatus);
    QFETCH(Selection, selection);
    QFETCH(QString, copied);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    QCOMPARE(statusOf(*form), kUsage);
    // A known text that no row expects. Without it the usage text left by the previous row could
    // make this one pass with a copy command that does nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("vorher"));
    if (focusOnStatus)
        form->MemoStatus->setFocus(Qt::MouseFocusReason);

    if (selection == Selection::All) {
        press(*form, QKeySequence("Ctrl+A"));
    } else if (selection == Selection::TwoLineParts) {
        QTextCursor cursor = form->MemoStatus->textCursor();
        // Counted in the field's characters, where a line break takes one: "Aufruf:" has positions
        // 0 to 6, the break is 7 and "dorvexer" starts at 8. From 3 to 12 the selection is "ruf:",
        // the break and "dorv".
        cursor.setPosition(3);
        cursor.setPosition(12, QTextCursor::KeepAnchor);
        form->MemoStatus->setTextCursor(cursor);
    }
    press(*form, QKeySequence("Ctrl+C"));

    QCOMPARE(QGuiApplication::clipboard()->text(), copied);
    QCOMPARE(statusOf(*form), kUsage);
}

void DorvexerFormTest::transparencyToggles_data()
{
    QTest::addColumn<int>("presses");
    QTest::addColumn<bool>("checked");

    QTest::newRow("as started") << 0 << true;
    QTest::newRow("Ctrl+T once") << 1 << false;
    QTest::newRow("Ctrl+T twice") << 2 << true;
}

void DorvexerFormTest::transparencyToggles()
{
    QFETCH(int, presses);
    QFETCH(bool, checked);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    const auto form = folder.form();
    QVERIFY(showActive(*form));

    for (int i = 0; i < presses; ++i)
        press(*form, QKeySequence("Ctrl+T"));

    QCOMPARE(form->miTransparent->isChecked(), checked);
    // The opacity is a fraction, so it is scaled to 255 steps and rounded before comparing. 204 of
    // 255 is 80 percent, the transparent state; 255 is fully opaque.
    QCOMPARE(qRound(form->windowOpacity() * 255), checked ? 204 : 255);
}

void DorvexerFormTest::menuOpensOnARightClickDuringARun_data()
{
    QTest::addColumn<Spot>("spot");

    QTest::newRow("free surface") << Spot::Surface;
    QTest::newRow("status area") << Spot::Status;
    QTest::newRow("disabled Öffnen button") << Spot::ButtonOpen;
    QTest::newRow("disabled Schließen button") << Spot::ButtonClose;
}

void DorvexerFormTest::menuOpensOnARightClickDuringARun()
{
    QFETCH(Spot, spot);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    const auto form = folder.form({"kunden"});
    // Keeps the worker waiting, so the buttons stay disabled for as long as the menu is examined.
    // It is taken before the window is shown, because showing starts the run.
    std::unique_lock held(form->ControlDoc.lock);
    QVERIFY(showActive(*form));
    QTRY_COMPARE(statusOf(*form), QString::fromUtf8("Lösche..."));
    QVERIFY(!form->ButtonOpen->isEnabled() && !form->ButtonClose->isEnabled());

    // What the window system makes of a right click on the widget under the mouse.
    QWidget* clicked = widgetAt(*form, spot);
    const QPoint at = clicked->rect().center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, clicked->mapToGlobal(at));
    QApplication::sendEvent(clicked, &click);

    // Polled, as the menu need not be visible yet when sendEvent returns. The check after it uses
    // screen coordinates, since the menu is a window of its own and not placed relative to the
    // clicked widget.
    QTRY_VERIFY(form->PopupMenu->isVisible());
    QVERIFY(form->PopupMenu->geometry().contains(clicked->mapToGlobal(at)));
    form->PopupMenu->hide();
    held.unlock();
    QTRY_VERIFY(!form->runInProgress());
}

void DorvexerFormTest::droppedFileStartsARun_data()
{
    // clang-format off
    QTest::addColumn<QStringList>("dropped");  // file names in the test's folder, or URLs with a scheme
    // With true, kunden.xml is named as an argument and its run is held at the lock while the file
    // is dropped.
    QTest::addColumn<bool>("duringARun");
    QTest::addColumn<QString>("output");       // the targets whose outputs the drop writes; empty: none

    QTest::newRow("one file") << QStringList{"andere.xml"} << false << "andere.xml";
    // The files are processed in the order they were dropped, which the expected status text and
    // the final title rely on.
    QTest::newRow("several files: all of them")
        << QStringList{"andere.xml", "kunden.xml"} << false << "andere.xml kunden.xml";
    QTest::newRow("not a file on this machine")
        << QStringList{"https://example.org/andere.xml"} << false << "";
    QTest::newRow("during a run") << QStringList{"andere.xml"} << true << "";
    // clang-format on
}

void DorvexerFormTest::droppedFileStartsARun()
{
    QFETCH(QStringList, dropped);
    QFETCH(bool, duringARun);
    QFETCH(QString, output);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    QVERIFY(writeFile(folder.path("andere.xml"), "<r><a/><a/></r>"));
    const auto form = folder.form(duringARun ? QStringList{"kunden"} : QStringList{});
    // Built without taking the lock, so that one object serves both cases: it is locked for the
    // rows during a run and stays unlocked for the others, where a held lock would block the
    // dropped file's own run.
    std::unique_lock held(form->ControlDoc.lock, std::defer_lock);
    if (duringARun)
        held.lock();
    QVERIFY(showActive(*form));
    if (duringARun)
        QTRY_COMPARE(statusOf(*form), QString::fromUtf8("Lösche..."));
    QList<QUrl> urls;
    // A colon marks the name as a complete URL, which is taken as it stands. Names without one
    // become local file URLs in the test's folder.
    for (const QString& name : dropped)
        urls << (name.contains(QLatin1Char(':')) ? QUrl(name) : QUrl::fromLocalFile(folder.path(name)));
    QMimeData files;
    files.setUrls(urls);

    // Over the status area, as a file manager drops it.
    QWidget* under = form->MemoStatus->viewport();
    const QPoint at = under->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(under, &enter);
    // Accepting the drag is what makes the mouse pointer offer a drop. It is refused for a file
    // that is not local and while a run is in progress.
    QCOMPARE(enter.isAccepted(), !output.isEmpty());
    QDropEvent drop(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // Sent to the window even when the drag was refused. Those rows thereby show that the drop
    // itself starts nothing either, and does not rely on the refusal before it.
    QApplication::sendEvent(form.get(), &drop);

    // Has to happen before waiting for the end of the run, which cannot finish while this thread
    // holds the lock.
    if (held.owns_lock())
        held.unlock();
    QTRY_VERIFY(!form->runInProgress());
    // One dropped file gives the plain report, without its name in front; the name is in the
    // title.
    if (output == QStringLiteral("andere.xml")) {
        QCOMPARE(statusOf(*form), QString::fromUtf8("Gelöschte XML-Knoten: 2"));
        QCOMPARE(form->windowTitle(), output);
    } else if (!output.isEmpty()) {
        // Several files give one section per file, headed by its name and followed by an empty
        // line, and a closing line that counts reports and errors. The title is left with the last
        // file.
        QCOMPARE(statusOf(*form), QString::fromUtf8("andere.xml\r\nGelöschte XML-Knoten: 2\r\n\r\n"
                                                    "kunden.xml\r\nGelöschte XML-Knoten: 1\r\n\r\n"
                                                    "Fertig: 2 mit Bericht, 0 mit Fehler"));
        QCOMPARE(form->windowTitle(), QStringLiteral("kunden.xml"));
    }
    QCOMPARE(QFileInfo::exists(folder.outputPath("andere.xml")), output.startsWith(QStringLiteral("andere.xml")));
    // During a run, kunden.xml comes from the run that was already going on and finishes
    // undisturbed; in the other rows its output exists only if the file was dropped.
    QCOMPARE(QFileInfo::exists(folder.outputPath("kunden.xml")),
             duringARun || output.contains(QStringLiteral("kunden")));
}

void DorvexerFormTest::laidOutTextsFit_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("usage text") << kUsage;
    QTest::newRow("report of the example")
        << QString::fromUtf8("Gelöschte XML-Knoten: 4\r\nDurchgeführte Einfügungen: 5\r\n"
                             "Durchgeführte Ersetzungen: 2\r\nBestellungen: 3");
    // Nine lines with the longest fixed texts and four-digit counts. Only the width is tested: a
    // text may be taller than the field, but none of its lines may wrap.
    QTest::newRow("report with six Count lines")
        << QString::fromUtf8("Gelöschte XML-Knoten: 1234\r\nDurchgeführte Einfügungen: 5678\r\n"
                             "Durchgeführte Ersetzungen: 9012\r\nKunden: 31\r\nBestellungen: 102\r\n"
                             "Rechnungen: 7\r\nLieferadressen: 28\r\nZahlungsarten: 4\r\n"
                             "Ansprechpartner: 56");
}

void DorvexerFormTest::laidOutTextsFit()
{
    QFETCH(QString, text);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    // The sample texts are measured against this size. It is checked first, so that a window of
    // another size is reported as such and not as a wrapped line.
    QCOMPARE(form->size(), QSize(264, 165));  // the laid-out client area

    form->setStatus(text.toStdString());

    const QStringList wrapped = wrappedLines(*form->MemoStatus);
    QVERIFY2(wrapped.isEmpty(), qPrintable(wrapped.join(QStringLiteral(" | "))));
    const QTextDocument& document = *form->MemoStatus->document();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        QCOMPARE(block.layout()->lineAt(0).height(), 16.0);  // the character cell
}

// ---- the open dialog ----

void DorvexerFormTest::openDialogListsByItsFilters_data()
{
    QTest::addColumn<int>("filter");
    QTest::addColumn<QStringList>("listed");

    QTest::newRow("XML-Dateien (*.xml)") << 0 << QStringList{"kunden.xml"};
    // The pattern *.* has to include "daten", a name without a dot. Taken literally as a wildcard
    // it would leave that file out.
    QTest::newRow("Alle Dateien (*.*), also names without a dot")
        << 1 << QStringList{"daten", "kunden.xml", "notiz.txt"};
}

void DorvexerFormTest::openDialogListsByItsFilters()
{
    QFETCH(int, filter);
    QFETCH(QStringList, listed);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(QDir(folder.path(".")).mkdir("daten"));  // a folder is listed by every filter
    // The files are put in a subfolder because the test's main folder also contains the control
    // file dorvexer.xml, which would appear in the lists.
    for (const char* name : {"daten/daten", "daten/kunden.xml", "daten/notiz.txt"})
        QVERIFY(writeFile(folder.path(QString::fromLatin1(name)), kTarget));
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    QFileDialog& dialog = *form->openDialog();
    auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types);
    // The visible entries are compared along with the list, since the test selects a filter by its
    // index and 0 and 1 must mean these two.
    QCOMPARE(types->count(), 2);
    QCOMPARE(types->itemText(0), QStringLiteral("XML-Dateien (*.xml)"));
    QCOMPARE(types->itemText(1), QStringLiteral("Alle Dateien (*.*)"));

    dialog.setDirectory(folder.path("daten"));
    dialog.selectNameFilter(dialog.nameFilters().at(filter));

    QCOMPARE(types->currentIndex(), filter);
    // Polled because Qt's file system model reads a folder in the background; right after the
    // change of folder the list may still be empty or unfiltered.
    QTRY_COMPARE(listedNames(dialog), listed);
}

// Relies on the German texts switched on in initTestCase. It needs neither a control file nor a
// visible window, since menu and dialog can be queried without being shown.
void DorvexerFormTest::qtTextsAreGerman()
{
    Folder folder;
    QVERIFY(folder.isValid());
    const auto form = folder.form();

    // The native form contains the translated key name, "Strg" for Ctrl. The portable form would
    // read "Ctrl+O" in any language and prove nothing here.
    QCOMPARE(form->miOpen->shortcut().toString(QKeySequence::NativeText), QStringLiteral("Strg+O"));
    QFileDialog& dialog = *form->openDialog();
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("XML-Datei öffnen"));
    auto* lookIn = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"));
    QVERIFY(lookIn);
    QCOMPARE(lookIn->text(), QStringLiteral("Suchen in:"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    // The ampersand marks the letter that becomes the button's keyboard shortcut and is part of
    // the text Qt returns.
    QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QString::fromUtf8("&Öffnen"));
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
}

// The list's size, type and date in German, each whole in its column at the dialog's first size.
void DorvexerFormTest::openDialogDetailsReadInFull()
{
    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    QFileDialog& dialog = *form->openDialog();
    // The column widths below are judged at this size, so it is checked first.
    QCOMPARE(dialog.size(), QSize(560, 360));
    dialog.setDirectory(folder.path("."));
    dialog.setViewMode(QFileDialog::Detail);
    dialog.show();
    auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    QVERIFY(details);
    QModelIndex kunden;
    // Looks the row up afresh at each call. The folder is read in the background, so the first
    // calls may find nothing; value(0) then gives an invalid index and the wait goes on.
    const auto findKunden = [&] {
        const QModelIndex first = details->model()->index(0, 0, details->rootIndex());
        return details->model()->match(first, Qt::DisplayRole, QStringLiteral("kunden.xml")).value(0);
    };
    QTRY_VERIFY((kunden = findKunden()).isValid());
    // Built from the file's real time of change, so the expectation follows the clock of the
    // machine. The format has a two-digit year and no seconds.
    const QString modified =
        QLocale(QLocale::German, QLocale::Germany)
            .toString(QFileInfo(folder.path("kunden.xml")).lastModified(), QStringLiteral("dd.MM.yy HH:mm"));
    const QStringList expected{QStringLiteral("kunden.xml"), QStringLiteral("16 Bytes"), QStringLiteral("XML-Dokument"),
                               modified};
    for (int column = 0; column < expected.size(); ++column) {
        const QString text = kunden.siblingAtColumn(column).data().toString();
        QCOMPARE(text, expected[column]);
        // The first column has an icon beside its text and needs 16 pixels more than the text is
        // wide.
        const int needed = details->fontMetrics().horizontalAdvance(text) + (column == 0 ? 16 : 0);  // and the icon
        QTRY_VERIFY2(details->header()->sectionSize(column) >= needed, qPrintable(text));
    }
    dialog.hide();
}

// Two dialog widths, as the name column has to make do with what the other columns leave and the
// narrower dialog leaves less.
void DorvexerFormTest::openDialogShowsNamesWhole_data()
{
    QTest::addColumn<int>("width");

    QTest::newRow("first size") << 560;
    QTest::newRow("made narrower") << 440;
}

// The name column holds the program's output names whole, takes the width the other columns leave, and the
// user can widen it: the list then scrolls sideways.
void DorvexerFormTest::openDialogShowsNamesWhole()
{
    QFETCH(int, width);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    for (const char* name : {"kunden.xml", "kunden.xml_dorvexed.xml"})
        QVERIFY(writeFile(folder.path(QString::fromLatin1(name)), kTarget));
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    QFileDialog& dialog = *form->openDialog();
    dialog.setDirectory(folder.path("."));
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(width, 360);
    dialog.show();
    auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    QVERIFY(details);
    QHeaderView* header = details->header();
    QModelIndex longest;
    const auto findLongest = [&] {
        const QModelIndex first = details->model()->index(0, 0, details->rootIndex());
        return details->model()->match(first, Qt::DisplayRole, QStringLiteral("kunden.xml_dorvexed.xml")).value(0);
    };
    QTRY_VERIFY((longest = findLongest()).isValid());
    QCOMPARE(dialog.width(), width);
    // Asks the view itself for the width this entry needs, which includes the icon and margins as
    // the view draws them.
    const int needed = details->sizeHintForIndex(longest).width();
    QTRY_VERIFY2(header->sectionSize(0) >= needed, qPrintable(QString::number(header->sectionSize(0))));
    // The columns together are exactly as wide as the visible area: a smaller sum would leave a
    // gap at the right, a larger one would bring up the scroll bar before the user has widened
    // anything.
    QTRY_COMPARE(header->length(), details->viewport()->width());  // no room left over, none lacking

    QCOMPARE(header->sectionResizeMode(0), QHeaderView::Interactive);
    // The last pixel of the first column, halfway down the header, where the mouse grips the
    // border to the next column.
    const QPoint edge(header->sectionViewportPosition(0) + header->sectionSize(0) - 1, header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, edge);
    QTest::mouseMove(header->viewport(), edge + QPoint(120, 0));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, edge + QPoint(120, 0));
    // The column was at least the needed width and is dragged 120 pixels wider. Asking for 100
    // leaves 20 pixels of tolerance for where the drag takes hold.
    QTRY_VERIFY(header->sectionSize(0) >= needed + 100);
    // Making the dialog narrower triggers a new layout. Before the drag the columns would have
    // been fitted to it; after it the user's width has to stay, so the content becomes wider than
    // the view and can be scrolled.
    dialog.resize(width - 20, 360);  // the user's widths stay
    QTRY_VERIFY(header->sectionSize(0) >= needed + 100);
    QVERIFY(details->horizontalScrollBar()->maximum() > 0);
    dialog.hide();
}

// ---- window settings ----

void DorvexerFormTest::restoresWindowSettings_data()
{
    // clang-format off
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("height");
    QTest::addColumn<QString>("transparent");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("outerWidth");
    QTest::addColumn<int>("outerHeight");
    QTest::addColumn<bool>("checked");

    QTest::newRow("all values read") << "40" << "300" << "220" << "0" << 40 << 300 << 220 << false;
    // An unreadable x falls back to 10 while the other values are still applied: one bad attribute
    // does not discard the rest.
    QTest::newRow("x not a number") << "abc" << "300" << "220" << "-1" << 10 << 300 << 220 << true;
    QTest::newRow("x near the edge is not snapped") << "5" << "300" << "220" << "-1" << 5 << 300 << 220 << true;
    // The frame is moved back rather than left at 5000: with its left edge at 500 and a width of
    // 300 it ends at 800.
    QTest::newRow("x off every screen") << "5000" << "300" << "220" << "-1" << 500 << 300 << 220 << true;
    // Raised to the smallest outer width, 208. The height has its own limit of 100, shown by the
    // next row, and each is applied without touching the other.
    QTest::newRow("width below the minimum") << "40" << "100" << "220" << "-1" << 40 << 208 << 220 << true;
    QTest::newRow("height below the minimum") << "40" << "300" << "50" << "-1" << 40 << 300 << 100 << true;
    QTest::newRow("transparent false") << "40" << "300" << "220" << "false" << 40 << 300 << 220 << false;
    // The mark is set when the window is created. "0" and "false" clear it, whereas a value that
    // cannot be read, such as "yes", leaves it set.
    QTest::newRow("transparent yes keeps the mark") << "40" << "300" << "220" << "yes" << 40 << 300 << 220 << true;
    // clang-format on
}

void DorvexerFormTest::restoresWindowSettings()
{
    QFETCH(QString, x);
    QFETCH(QString, width);
    QFETCH(QString, height);
    QFETCH(QString, transparent);
    QFETCH(int, left);
    QFETCH(int, outerWidth);
    QFETCH(int, outerHeight);
    QFETCH(bool, checked);

    Folder folder;
    QVERIFY(folder.isValid());
    const QString window = QStringLiteral("<Window x=\"%1\" y=\"30\" width=\"%2\" height=\"%3\" transparent=\"%4\"/>")
                               .arg(x, width, height, transparent);
    QVERIFY(writeFile(folder.controlPath(), "<Dorvexer>" + window.toUtf8() + "</Dorvexer>"));
    const auto form = folder.form();
    QVERIFY(showActive(*form));

    // The stored values describe the window with its frame, so the frame's geometry is compared
    // and not the client area.
    const QRect frame = form->frameGeometry();
    QCOMPARE(frame.left(), left);
    QCOMPARE(frame.top(), 30);
    QCOMPARE(frame.width(), outerWidth);
    QCOMPARE(frame.height(), outerHeight);
    QCOMPARE(form->miTransparent->isChecked(), checked);
    QCOMPARE(qRound(form->windowOpacity() * 255), checked ? 204 : 255);
}

void DorvexerFormTest::restoresOnlyWhatTheControlFileHolds_data()
{
    // clang-format off
    QTest::addColumn<QString>("window");  // the Window element, or none
    QTest::addColumn<QPoint>("topLeft");
    QTest::addColumn<int>("outerWidth");   // 0: the laid-out client width
    QTest::addColumn<int>("outerHeight");  // 0: the laid-out client height
    QTest::addColumn<bool>("checked");

    QTest::newRow("no Window element") << "" << QPoint(10, 10) << 0 << 0 << true;
    QTest::newRow("only x and y") << "<Window x=\"40\" y=\"30\"/>" << QPoint(40, 30) << 0 << 0 << true;
    QTest::newRow("only the width") << "<Window width=\"300\"/>" << QPoint(10, 10) << 300 << 0 << true;
    QTest::newRow("only the height") << "<Window height=\"220\"/>" << QPoint(10, 10) << 0 << 220 << true;
    QTest::newRow("width and height not numbers") << "<Window width=\"abc\" height=\"x\"/>" << QPoint(10, 10) << 0 << 0 << true;
    QTest::newRow("only the transparency") << "<Window transparent=\"0\"/>" << QPoint(10, 10) << 0 << 0 << false;
    // Each attribute is taken from the first Window element that has it: y is 30 from the first, x
    // is 40 and the height 220 from the nested one. The nested y of 1 is not used, because y was
    // already found.
    QTest::newRow("values from two Window elements")
        << "<Window y=\"30\"/><Gruppe><Window x=\"40\" y=\"1\" height=\"220\"/></Gruppe>"
        << QPoint(40, 30) << 0 << 220 << true;
    // clang-format on
}

// What the control file lacks, the window keeps as laid out.
void DorvexerFormTest::restoresOnlyWhatTheControlFileHolds()
{
    QFETCH(QString, window);
    QFETCH(QPoint, topLeft);
    QFETCH(int, outerWidth);
    QFETCH(int, outerHeight);
    QFETCH(bool, checked);

    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), "<Dorvexer><Remove xpath=\"//a\"/>" + window.toUtf8() + "</Dorvexer>"));
    const auto form = folder.form();
    QVERIFY(showActive(*form));

    const QRect frame = form->frameGeometry();
    QCOMPARE(frame.topLeft(), topLeft);
    // Zero stands for "not in the control file". The outer size then depends on the frame, so the
    // client size is compared with the laid-out 264 by 165 instead.
    if (outerWidth)
        QCOMPARE(frame.width(), outerWidth);
    else
        QCOMPARE(form->width(), 264);
    if (outerHeight)
        QCOMPARE(frame.height(), outerHeight);
    else
        QCOMPARE(form->height(), 165);
    QCOMPARE(form->miTransparent->isChecked(), checked);
    QCOMPARE(qRound(form->windowOpacity() * 255), checked ? 204 : 255);
}

void DorvexerFormTest::savesWindowSettings_data()
{
    // %1 to %5 stand for x, y, width, height and transparent as the window has them when saving.
    // clang-format off
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("toggleTransparency");
    QTest::addColumn<bool>("linked");
    QTest::addColumn<QString>("transparent");
    QTest::addColumn<QByteArray>("after");

    // Full of details that rewriting the document from a parsed tree could lose: a comment, a tab,
    // an escaped ampersand, an unusual attribute order, an unknown attribute and an empty line.
    // The second Window element has to stay untouched.
    const QByteArray layout =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Steuerdatei -->\n"
        "<Dorvexer>\n"
        "\t<Remove xpath=\"//a[@n='&amp;']\"/>\n"
        "  <Window height=\"200\" note=\"oben\" x=\"30\" y=\"40\" width=\"300\" transparent=\"-1\"/>\n"
        "\n"
        "   <Window x=\"1\" y=\"2\"/>\n"
        "</Dorvexer>\n";
    // Differs from the text before in five attribute values alone. The markers stand in the order
    // of the attributes in the file, not in numerical order, so height comes first with %4.
    const QByteArray layoutSaved =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Steuerdatei -->\n"
        "<Dorvexer>\n"
        "\t<Remove xpath=\"//a[@n='&amp;']\"/>\n"
        "  <Window height=\"%4\" note=\"oben\" x=\"%1\" y=\"%2\" width=\"%3\" transparent=\"%5\"/>\n"
        "\n"
        "   <Window x=\"1\" y=\"2\"/>\n"
        "</Dorvexer>\n";
    QTest::newRow("first Window element, layout kept") << layout << false << false << "-1" << layoutSaved;
    QTest::newRow("Ctrl+T, then Ctrl+S") << layout << true << false << "0" << layoutSaved;
    QTest::newRow("control file is a link") << layout << false << true << "-1" << layoutSaved;
    // Without a Window element one is added as the last child of the root. It goes directly before
    // the end tag, with no line break or indentation added.
    QTest::newRow("Window element appended")
        << kControl << false << false << "-1"
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Dorvexer>\n"
                      "  <Remove xpath=\"//a\"/>\n"
                      "<Window x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" transparent=\"%5\"/></Dorvexer>\n");
    // clang-format on
}

void DorvexerFormTest::savesWindowSettings()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, toggleTransparency);
    QFETCH(bool, linked);
    QFETCH(QString, transparent);
    QFETCH(QByteArray, after);

    Folder folder;
    QVERIFY(folder.isValid());
    // For a link, the real file lies in a subfolder under another name. The content is later read
    // from there, which shows that saving went through the link to its destination.
    const QString file = linked ? folder.path("echt/steuer.xml") : folder.controlPath();
    QVERIFY(writeFile(file, before));
    if (linked)
        QVERIFY(QFile::link(file, folder.controlPath()));
    // An unusual combination, readable by the group and by no one else. Had the file been replaced
    // by a new one with default rights, the comparison at the end would show it.
    const QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(file, permissions));
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    // Position and size are changed after start-up, so the saved values differ from those read: x
    // and y go from 30 and 40 to 60 and 70 in the rows with the full layout.
    form->move(60, 70);
    form->resize(form->width() + 20, form->height() + 10);
    if (toggleTransparency)
        press(*form, QKeySequence("Ctrl+T"));

    press(*form, QKeySequence("Ctrl+S"));

    const QRect frame = form->frameGeometry();
    QCOMPARE(frame.topLeft(), QPoint(60, 70));
    // The values are put in with one call of arg, which replaces the markers in a single pass. The
    // expected numbers come from the live frame, because its width and height depend on the window
    // system.
    QCOMPARE(readAll(file), QString::fromUtf8(after)
                                .arg(QString::number(frame.left()), QString::number(frame.top()),
                                     QString::number(frame.width()), QString::number(frame.height()), transparent)
                                .toUtf8());
    // Qt reports the current user's rights in addition to the owner's, though they are not set
    // separately on the file. They are masked out to leave the three bits set above.
    QCOMPARE(QFile::permissions(file) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), permissions);
    // A link has to remain a link; writing a new file over its name would turn it into a regular
    // file.
    QCOMPARE(QFileInfo(folder.controlPath()).isSymLink(), linked);
    QVERIFY(form->errorReports.empty());
    QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files).size(), 1);  // no temporary file left
}

void DorvexerFormTest::refusesToSaveWindowSettings_data()
{
    // clang-format off
    QTest::addColumn<QByteArray>("control");  // null: no control file
    QTest::addColumn<bool>("writeProtected");
    QTest::addColumn<bool>("lockedByOther");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("errorReport");  // %1 stands for the control file's path

    QTest::newRow("write-protected control file")
        << kControl << true << false << kUsage << QString::fromUtf8("Steuerdatei ist schreibgeschützt: \"%1\"");
    // The lock hinders saving but not reading: the usage text shows that the control file was
    // loaded at start-up while the lock was held.
    QTest::newRow("control file locked by another program")
        << kControl << false << true << kUsage
        << QString::fromUtf8("Steuerdatei ist von einem anderen Programm gesperrt: \"%1\"");
    // Nothing was loaded, so there is no document to put the settings into. This is told in the
    // status area, and no error report is made.
    QTest::newRow("control file not well-formed")
        << QByteArray("<Dorvexer>") << false << false << kNothingToSave << QString();
    QTest::newRow("control file missing")
        << QByteArray() << false << false << kNothingToSave << QString();
    // clang-format on
}

void DorvexerFormTest::refusesToSaveWindowSettings()
{
    QFETCH(QByteArray, control);
    QFETCH(bool, writeProtected);
    QFETCH(bool, lockedByOther);
    QFETCH(QString, status);
    QFETCH(QString, errorReport);

    Folder folder;
    QVERIFY(folder.isValid());
    const QString path = folder.controlPath();
    if (!control.isNull())
        QVERIFY(writeFile(path, control));
    if (writeProtected)
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    int lockFd = -1;
    if (lockedByOther) {
        // A file opened separately has a lock of its own, which conflicts with others even within
        // one process. That lets the test play the part of another program.
        lockFd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(lockFd >= 0);
        // LOCK_NB makes the call fail at once instead of waiting if the lock cannot be had, so the
        // test cannot hang here.
        QCOMPARE(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    }
    const auto form = folder.form();
    QVERIFY(showActive(*form));
    const QString statusBefore = statusOf(*form);

    press(*form, QKeySequence("Ctrl+S"));

    // Closing the descriptor releases the lock. That comes after the save attempt, which has to
    // meet the lock.
    if (lockFd >= 0)
        ::close(lockFd);
    QCOMPARE(statusOf(*form), status);
    if (!errorReport.isEmpty()) {
        // When a report is made, the status text has to be the same before and after the attempt.
        // In the other rows the message replaces the start-up text, so there is nothing to
        // compare.
        QCOMPARE(statusBefore, status);
        QCOMPARE(int(form->errorReports.size()), 1);
        QCOMPARE(fromStd(form->errorReports.front()), errorReport.arg(path));
    } else {
        QVERIFY(form->errorReports.empty());
    }
    // A refused save must not create a missing control file or alter an existing one, not even the
    // one that is not well-formed.
    if (control.isNull())
        QVERIFY(!QFileInfo::exists(path));
    else
        QCOMPARE(readAll(path), control);
    // The control file alone, or nothing: a temporary file left behind by a save that was given up
    // would raise the number.
    QCOMPARE(QDir(folder.path(".")).entryList(QDir::Files).size(), control.isNull() ? 0 : 1);
}

// ---- closing ----

void DorvexerFormTest::closingDuringARunStopsTheWorker()
{
    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    // /l is given so that the missing log at the end shows something: without the switch there
    // would be none in any case.
    auto form = folder.form({"kunden", "/l"});
    std::unique_lock held(form->ControlDoc.lock);
    QVERIFY(showActive(*form));
    QTRY_COMPARE(statusOf(*form), QString::fromUtf8("Lösche..."));

    QVERIFY(form->close());  // the title bar's close button; it must not wait for the blocked worker
    QVERIFY(!form->isVisible());
    held.unlock();
    // The worker ends on its own while the window goes on handling events; it writes nothing.
    std::future<void> ended = std::async(std::launch::async, [&form] { form->WorkerThread->wait(); });
    QTRY_VERIFY(ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    // Only after the worker has ended, as the waiting thread reaches the worker through this
    // pointer.
    form.reset();

    QVERIFY(!QFileInfo::exists(folder.outputPath("kunden.xml")));
    QVERIFY(!QFileInfo::exists(folder.logPath()));
    // The two files written at the beginning, the control file and the target, and no partly
    // written output beside them.
    QCOMPARE(QDir(folder.path(".")).entryList(QDir::Files).size(), 2);
}

void DorvexerFormTest::destroyingReleasesAWorkerBlockedInAHandOver()
{
    Folder folder;
    QVERIFY(folder.isValid());
    QVERIFY(writeFile(folder.controlPath(), kControl));
    QVERIFY(writeFile(folder.path("kunden.xml"), kTarget));
    auto form = folder.form({"kunden"});
    HandOverBlocker blocker;
    // Installed before the window is shown, since the worker's first call may come right after
    // that.
    form->installEventFilter(&blocker);

    form->show();
    QTRY_VERIFY(blocker.held);  // the worker waits for its first status text to be shown
    QCOMPARE(statusOf(*form), QString::fromUtf8("Laden..."));
    // The test would hang here if the window waited for its worker without first freeing it: the
    // call the worker waits for has been swallowed and will not be carried out any more. The
    // blocker still exists at this point, so it is not a way out either.
    form.reset();

    QVERIFY(!QFileInfo::exists(folder.outputPath("kunden.xml")));
}

// ---- error report ----

void DorvexerFormTest::errorReportText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("letter") << "abc"
                            << "abc.";
    QTest::newRow("exclamation mark") << "Fehler!"
                                      << "Fehler!";
    QTest::newRow("full stop") << "x."
                               << "x.";
    // A full stop is added when the last character sorts after the full stop itself. The hyphen
    // has code 45, the full stop 46 and the slash 47, so "a-" stays as it is and "1/2" becomes
    // "1/2.". The exclamation mark and the quotation mark have lower codes and end a message too.
    QTest::newRow("hyphen sorts before the full stop") << "a-"
                                                       << "a-";
    QTest::newRow("quotation mark") << "Datei \"a\""
                                    << "Datei \"a\"";
    QTest::newRow("slash sorts after the full stop") << "1/2"
                                                     << "1/2.";
    QTest::newRow("umlaut") << QString::fromUtf8("Menü") << QString::fromUtf8("Menü.");
    // Without a last character there is nothing to decide on, and the text stays empty instead of
    // becoming a lone full stop.
    QTest::newRow("empty") << ""
                           << "";
}

void DorvexerFormTest::errorReportText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);

    // Called on the class, without a window, so these rows need neither a folder nor a control
    // file.
    QCOMPARE(TForm1::errorReportText(message.toStdString()), shown);
}

// Supplies the main function with a QApplication, which the widgets need. The generated file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(DorvexerFormTest)
#include "DorvexerFormTest.moc"
