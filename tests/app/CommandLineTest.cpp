/*
 * Pins down how the program reads its command line: the parts of its own path, the file names
 * derived from them, the switches, the usage text and the choice of window platform. Qt Test runs
 * the function whose name ends in _data first, then the matching check once per row, where QFETCH
 * reads the columns back by name. The checks work on text alone, except the last, which changes
 * the process environment and puts it back. Rows hold Qt types, converted to and from std::string
 * around each call.
 */
#include "app/CommandLine.h"
#include "app/RunWithoutWindow.h"

#include <QStringList>
#include <QTest>

#include <string>
#include <vector>

namespace {

// Text crosses as UTF-8. Empty items and the order are kept, which the rows of commandArguments
// depend on.
std::vector<std::string> toStd(const QStringList& list)
{
    std::vector<std::string> result;
    for (const QString& item : list)
        result.push_back(item.toStdString());
    return result;
}

// The way back for results, so that QCOMPARE compares two QStringLists and can report the first
// item that differs.
QStringList toQt(const std::vector<std::string>& list)
{
    QStringList result;
    for (const std::string& item : list)
        result.append(QString::fromStdString(item));
    return result;
}

}  // namespace

// Private slots are what Qt Test calls, in the order declared here. A table is tied to its check
// only by name, so renaming one of the pair means renaming both.
class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void pathParts_data();
    void pathParts();
    void derivedFileName_data();
    void derivedFileName();
    void targetFileNameFromArgument_data();
    void targetFileNameFromArgument();
    void hasSwitch_data();
    void hasSwitch();
    void commandArguments_data();
    void commandArguments();
    void usageText();
    void windowPlatform_data();
    void windowPlatform();
};

void CommandLineTest::pathParts_data()
{
    // clang-format off
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("folder");

    // In each row the folder keeps its closing slash, so folder and file name joined give the path
    // again; without a slash the folder is empty.
    QTest::newRow("absolute") << "/opt/werkzeuge/dorvexer" << "dorvexer" << "/opt/werkzeuge/";
    QTest::newRow("in the root") << "/dorvexer" << "dorvexer" << "/";
    QTest::newRow("without folder") << "dorvexer" << "dorvexer" << "";
    QTest::newRow("dots in folder and name") << "/opt/v1.2/dorvexer.bin" << "dorvexer.bin" << "/opt/v1.2/";
    // clang-format on
}

void CommandLineTest::pathParts()
{
    QFETCH(QString, path);
    QFETCH(QString, fileName);
    QFETCH(QString, folder);

    QCOMPARE(QString::fromStdString(app::fileNamePart(path.toStdString())), fileName);
    QCOMPARE(QString::fromStdString(app::programFolder(path.toStdString())), folder);
}

void CommandLineTest::derivedFileName_data()
{
    // clang-format off
    QTest::addColumn<QString>("programPath");
    QTest::addColumn<QString>("newExtension");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no extension: appended") << "/opt/d/dorvexer" << ".xml" << "/opt/d/dorvexer.xml";
    // The dot in "v1.2" lies before the last slash and does not count as the start of an
    // extension.
    QTest::newRow("dot only in folder: appended")
        << "/opt/v1.2/dorvexer" << ".xml" << "/opt/v1.2/dorvexer.xml";
    QTest::newRow("extension replaced") << "/opt/d/dorvexer.bin" << ".log" << "/opt/d/dorvexer.log";
    QTest::newRow("upper-case extension replaced")
        << "/opt/d/Dorvexer.BIN" << ".xml" << "/opt/d/Dorvexer.xml";
    // The extension ".bin" is taken from the name, but its first occurrence in the whole path is
    // what gets replaced: "/opt/alt.bin/" becomes "/opt/alt.xml/" and the name stays
    // "dorvexer.bin".
    QTest::newRow("first occurrence is in the folder")
        << "/opt/alt.bin/dorvexer.bin" << ".xml" << "/opt/alt.xml/dorvexer.bin";
    // ".BIN" in the folder does not match the name's ".bin", so the first occurrence is the one in
    // the name.
    QTest::newRow("search is case-sensitive")
        << "/opt/x.BIN/dorvexer.bin" << ".xml" << "/opt/x.BIN/dorvexer.xml";
    QTest::newRow("only the last dot of the name counts")
        << "/opt/d/dorvexer.tar.gz" << ".xml" << "/opt/d/dorvexer.tar.xml";
    QTest::newRow("same extension gives the path back")
        << "/opt/a.log/dorvexer.log" << ".log" << "/opt/a.log/dorvexer.log";
    // clang-format on
}

void CommandLineTest::derivedFileName()
{
    QFETCH(QString, programPath);
    QFETCH(QString, newExtension);
    QFETCH(QString, expected);

    QCOMPARE(QString::fromStdString(app::derivedFileName(programPath.toStdString(), newExtension.toStdString())),
             expected);
}

void CommandLineTest::targetFileNameFromArgument_data()
{
    // clang-format off
    QTest::addColumn<QString>("programPath");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");

    const QString program = QStringLiteral("/opt/werkzeuge/dorvexer");
    // A relative argument is put behind the program's folder, not the current one, and gets ".xml"
    // when it has no dot.
    QTest::newRow("bare name") << program << "kunden" << "/opt/werkzeuge/kunden.xml";
    QTest::newRow("with .xml") << program << "kunden.xml" << "/opt/werkzeuge/kunden.xml";
    QTest::newRow("sub-folder") << program << "daten/kunden" << "/opt/werkzeuge/daten/kunden.xml";
    // The dots of ".." are enough to keep ".xml" from being appended, and the ".." stays in the
    // result as given.
    QTest::newRow("dots in folder part, not normalised")
        << program << "../kunden" << "/opt/werkzeuge/../kunden";
    QTest::newRow("other extension kept") << program << "kunden.txt" << "/opt/werkzeuge/kunden.txt";
    QTest::newRow("absolute without extension") << program << "/daten/kunden" << "/daten/kunden.xml";
    QTest::newRow("absolute with extension") << program << "/daten/kunden.xml" << "/daten/kunden.xml";
    QTest::newRow("space in name") << program << "Meine Daten" << "/opt/werkzeuge/Meine Daten.xml";
    // A leading slash makes this an absolute path even though it could be a switch; "-q" in the
    // next row has none and lands in the program's folder.
    QTest::newRow("switch-like absolute") << program << "/q" << "/q.xml";
    QTest::newRow("dash is relative") << program << "-q" << "/opt/werkzeuge/-q.xml";
    QTest::newRow("non-ASCII name") << program << "Bestände" << "/opt/werkzeuge/Bestände.xml";
    // Only dots in the argument matter: those in "/opt/w.1/dorvexer.bin" do not stop "kunden" from
    // getting ".xml".
    QTest::newRow("program with extension") << "/opt/w.1/dorvexer.bin" << "kunden" << "/opt/w.1/kunden.xml";
    // clang-format on
}

void CommandLineTest::targetFileNameFromArgument()
{
    QFETCH(QString, programPath);
    QFETCH(QString, argument);
    QFETCH(QString, expected);

    QCOMPARE(QString::fromStdString(app::targetFileNameFromArgument(programPath.toStdString(), argument.toStdString())),
             expected);
}

void CommandLineTest::hasSwitch_data()
{
    // clang-format off
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("expected");

    // The name is given without its prefix. One "/" or "-" is accepted before it, and case is
    // ignored on both sides.
    QTest::newRow("slash") << QStringList{"kunden", "/l"} << "l" << true;
    QTest::newRow("slash upper case") << QStringList{"kunden", "/L"} << "l" << true;
    QTest::newRow("dash upper case") << QStringList{"kunden", "-L"} << "l" << true;
    QTest::newRow("name given in upper case") << QStringList{"kunden", "/q"} << "Q" << true;
    QTest::newRow("among several") << QStringList{"kunden", "/l", "/q"} << "q" << true;
    // The list starts with the first real argument, not the program's name, so index 0 has to be
    // searched too.
    QTest::newRow("first argument counts") << QStringList{"/l"} << "l" << true;
    // The whole rest after the prefix must equal the name: "log", "l:" and "/l" all differ from
    // "l".
    QTest::newRow("longer word") << QStringList{"kunden", "/log"} << "l" << false;
    QTest::newRow("trailing colon") << QStringList{"kunden", "/l:"} << "l" << false;
    QTest::newRow("double slash") << QStringList{"kunden", "//l"} << "l" << false;
    QTest::newRow("no prefix") << QStringList{"kunden", "l"} << "l" << false;
    QTest::newRow("prefix alone") << QStringList{"kunden", "-", "/"} << "l" << false;
    QTest::newRow("other switch") << QStringList{"kunden", "/q"} << "l" << false;
    QTest::newRow("no arguments") << QStringList{} << "l" << false;
    // clang-format on
}

void CommandLineTest::hasSwitch()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, name);
    QFETCH(bool, expected);

    QCOMPARE(app::HasSwitch(toStd(arguments), name.toStdString()), expected);
}

void CommandLineTest::commandArguments_data()
{
    // clang-format off
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty ones dropped, order kept")
        << QStringList{"", "kunden", "", "/l", "", "/q"} << QStringList{"kunden", "/l", "/q"};
    QTest::newRow("only empty ones") << QStringList{"", ""} << QStringList{};
    QTest::newRow("none") << QStringList{} << QStringList{};
    // clang-format on
}

void CommandLineTest::commandArguments()
{
    QFETCH(QStringList, argv);
    QFETCH(QStringList, expected);

    QCOMPARE(toQt(app::commandArguments(toStd(argv))), expected);
}

// Lines are parted by CR LF and the last one has no line end; the name passed in opens the second
// line.
void CommandLineTest::usageText()
{
    QCOMPARE(QString::fromStdString(app::usageText("dorvexer")), QStringLiteral("Aufruf:\r\n"
                                                                                "dorvexer Dateiname[.xml] [/l] [/q]\r\n"
                                                                                "/l Log-Datei schreiben\r\n"
                                                                                "/q Automatisch beenden"));
}

void CommandLineTest::windowPlatform_data()
{
    // clang-format off
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<bool>("window");
    QTest::addColumn<QByteArray>("chosen");  // empty: Qt's own choice, or no window at all

    QTest::newRow("X11") << QByteArray(":0") << QByteArray() << QByteArray() << true << QByteArray("xcb");
    // With both displays present X11 is preferred; "wayland" is chosen only when DISPLAY is
    // missing, as in the next row.
    QTest::newRow("Wayland session with XWayland") << QByteArray(":0") << QByteArray("wayland-0") << QByteArray() << true << QByteArray("xcb");
    QTest::newRow("Wayland alone") << QByteArray() << QByteArray("wayland-0") << QByteArray() << true << QByteArray("wayland");
    // A platform already set leaves nothing to choose, yet a window is still wanted; "offscreen"
    // below rules the window out even with a display.
    QTest::newRow("the user's platform wins") << QByteArray(":0") << QByteArray("wayland-0") << QByteArray("wayland") << true << QByteArray();
    QTest::newRow("offscreen: no window") << QByteArray(":0") << QByteArray() << QByteArray("offscreen") << false << QByteArray();
    QTest::newRow("no display") << QByteArray() << QByteArray() << QByteArray() << false << QByteArray();
    // clang-format on
}

void CommandLineTest::windowPlatform()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, platform);
    QFETCH(bool, window);
    QFETCH(QByteArray, chosen);

    // The three arrays and the saved values run in parallel by index, so a further variable needs
    // an entry in names and values and a higher bound everywhere.
    const char* const names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    const QByteArray values[] = {display, waylandDisplay, platform};
    QByteArray before[3];
    bool wasSet[3];
    for (int i = 0; i < 3; ++i) {
        // Kept apart from the value, since qgetenv gives an empty array both for an unset variable
        // and for one set to nothing.
        wasSet[i] = qEnvironmentVariableIsSet(names[i]);
        before[i] = qgetenv(names[i]);
        // An empty column stands for a variable that is not set at all.
        if (values[i].isEmpty())
            qunsetenv(names[i]);
        else
            qputenv(names[i], values[i]);
    }

    // Both answers are taken before the environment is restored and compared only afterwards: a
    // failing QCOMPARE returns at once and would leave the changed variables to later rows.
    const bool wants = app::wantsWindow();
    // The text is read only after the restore, so it must still be valid then.
    const char* const platformChosen = app::windowPlatform();
    for (int i = 0; i < 3; ++i) {
        if (wasSet[i])
            qputenv(names[i], before[i]);
        else
            qunsetenv(names[i]);
    }
    QCOMPARE(wants, window);
    // A null pointer makes an empty QByteArray, so null and "" both match an empty column.
    QCOMPARE(QByteArray(platformChosen), chosen);
}

// Creates a QCoreApplication only, so the tests run without a display and no platform plugin is
// loaded.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "CommandLineTest.moc"
