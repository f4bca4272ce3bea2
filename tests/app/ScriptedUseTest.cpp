// The program as scripts use it: separate processes without a display, exit statuses, stderr, install.
#include "support/ProgramRun.h"
#include "support/QtFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// One rule that deletes each intern element. Run against kTarget it gives the fixed count of 1
// that the expected reports below are built on, so a change to either constant changes those
// texts.
const char* const kControl = "<?xml version=\"1.0\"?>\n<Dorvexer>\n<Remove xpath=\"//intern\"/>\n</Dorvexer>\n";
// Holds one element the rule removes and one it leaves, so an output can show both that intern is
// gone and that kunde stayed.
const char* const kTarget = "<?xml version=\"1.0\"?>\n<kunden><kunde/><intern/></kunden>\n";

}  // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its rows. The tests share no state: each run builds its own ProgramCopy with the
// control file it needs, starts the program there as a child process, and judges it from outside
// by exit status, stderr or stdout and the files left in the folder.
class ScriptedUseTest : public QObject {
    Q_OBJECT

private slots:
    // The rows tie each status to the stage that stops the run: 0 when a report is reached, 1 when
    // a rule or the writing of the output fails, and 2 when no run takes place because the control
    // file, its schema, the arguments or the target are at fault.
    void exitStatus_data()
    {
        // QFETCH looks columns up by name and type, so a renamed or retyped column has to change
        // in exitStatus() as well, and each row must supply its values in this order.
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("outputFolder");
        QTest::addColumn<int>("expected");
        // Only a fragment of stderr, since exitStatus() searches for it instead of comparing the
        // whole output.
        QTest::addColumn<QByteArray>("shown");

        QTest::newRow("report") << QByteArray(kControl) << QStringList{"kunden"} << false << 0
                                << QByteArray("Gelöschte XML-Knoten: 1");
        QTest::newRow("report, /q") << QByteArray(kControl) << QStringList{"kunden", "/q"} << false << 0
                                    << QByteArray("Gelöschte XML-Knoten: 1");
        // The control file is well-formed XML and only the XPath in it is broken, which is why
        // this counts as a failed run with status 1 and not as an unusable control file with
        // status 2.
        QTest::newRow("rule error") << QByteArray("<D><Remove xpath=\"//[\"/></D>") << QStringList{"kunden"} << false
                                    << 1 << QByteArray("Fehler: Ungültiger XPath-Ausdruck: \"//[\"");
        // The flag puts a folder where the output file should go, so load and deletion can succeed
        // and the failure comes at the last stage.
        QTest::newRow("output stage fails") << QByteArray(kControl) << QStringList{"kunden", "/q"} << true << 1
                                            << QByteArray("Fehler: Ausgabedatei kann nicht geschrieben werden");
        QTest::newRow("control file missing") << QByteArray() << QStringList{"kunden"} << false << 2
                                              << QByteArray("Steuerdatei dorvexer.xml nicht gefunden!");
        // The element is not closed, so parsing fails. The row pins just the prefix of the message
        // and leaves the parser's own wording open.
        QTest::newRow("control file broken")
            << QByteArray("<D>") << QStringList{"kunden"} << false << 2 << QByteArray("Fehler: ");
        QTest::newRow("schema missing") << QByteArray("<D><Schema file=\"fehlt.xsd\"/></D>") << QStringList{"kunden"}
                                        << false << 2 << QByteArray("Fehler: Schema \"fehlt.xsd\"");
        // Without arguments the usage text goes to stderr with status 2, even though the control
        // file is usable.
        QTest::newRow("usage text") << QByteArray(kControl) << QStringList{} << false << 2
                                    << QByteArray("/q Automatisch beenden");
        QTest::newRow("target missing") << QByteArray(kControl) << QStringList{"fehlt", "/q"} << false << 2
                                        << QByteArray("XML-Datei fehlt.xml nicht gefunden!");
    }

    void exitStatus()
    {
        QFETCH(QByteArray, control);
        QFETCH(QStringList, arguments);
        QFETCH(bool, outputFolder);
        QFETCH(int, expected);
        QFETCH(QByteArray, shown);

        // Built anew for each row, so the output or folder of one row cannot decide the result of
        // the next.
        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM), control);
        QVERIFY(copy.isValid());
        QVERIFY(writeFile(copy.path(QStringLiteral("kunden.xml")), kTarget));
        // Has to happen before the program starts. The folder takes the exact name of the output,
        // the target's full name followed by _dorvexed.xml.
        if (outputFolder)
            QVERIFY(QDir(copy.folder()).mkdir(QStringLiteral("kunden.xml_dorvexed.xml")));

        const ProgramRun finished = runProgram(copy.program(), arguments);
        QCOMPARE(finished.exitCode, expected);
        // On failure the whole stderr is printed, because the fragment alone would not tell which
        // message came instead.
        QVERIFY2(finished.errors.contains(shown), finished.errors.constData());
    }

    // Every word after the program's name belongs to the program, also one that Qt would take for its own
    // switch, and nothing but the program's lines reaches stderr.
    void stderrHoldsTheProgramsLinesOnly_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QByteArray>("shown");

        // The complete stderr of a successful run over one target with one rule. The batch row
        // further down embeds it between the lines of its other targets.
        const QByteArray report = "Laden...\nLösche...\nSpeichern...\nGelöschte XML-Knoten: 1\n";
        QTest::newRow("opaque window") << QByteArray("<Window transparent=\"0\"/>") << QStringList{"kunden"} << 0
                                       << report;
        QTest::newRow("transparent window, stored place")
            << QByteArray("<Window x=\"300\" y=\"200\" width=\"250\" height=\"150\" transparent=\"-1\"/>")
            << QStringList{"kunden"} << 0 << report;
        // Qt would read this word as its own switch and expect a value after it. The row requires
        // that the word reaches the program unchanged and gets .xml appended like a plain name.
        QTest::newRow("-platform names a target")
            << QByteArray() << QStringList{"-platform"} << 2 << QByteArray("XML-Datei -platform.xml nicht gefunden!\n");
        QTest::newRow("-reverse names a target")
            << QByteArray() << QStringList{"-reverse"} << 2 << QByteArray("XML-Datei -reverse.xml nicht gefunden!\n");
        // Qt's switches are names of targets like any other word, and run in their turn.
        QTest::newRow("Qt's switches among the names")
            << QByteArray() << QStringList{"-style", "kunden", "-geometry"} << 2
            << QByteArray(
                   "Datei 1 von 3: -style.xml\nXML-Datei -style.xml nicht gefunden!\nDatei 2 von 3: kunden.xml\n" +
                   report + "Datei 3 von 3: -geometry.xml\nXML-Datei -geometry.xml nicht gefunden!\n" +
                   "Fertig: 1 mit Bericht, 0 mit Fehler, 2 nicht gefunden\n");
    }

    // Unlike exitStatus(), this compares stderr in full, so a single warning from Qt or a platform
    // plugin is enough to fail a row.
    void stderrHoldsTheProgramsLinesOnly()
    {
        QFETCH(QByteArray, window);
        QFETCH(QStringList, arguments);
        QFETCH(int, expected);
        QFETCH(QByteArray, shown);

        const QByteArray rules = "<Remove xpath=\"//intern\"/>\n";
        // The window element goes in front of the rule. Rows with an empty window column get a
        // control file without any Window element.
        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM),
                               "<?xml version=\"1.0\"?>\n<Dorvexer>\n" + window + rules + "</Dorvexer>\n");
        QVERIFY(copy.isValid());
        QVERIFY(writeFile(copy.path(QStringLiteral("kunden.xml")), kTarget));

        const ProgramRun finished = runProgram(copy.program(), arguments);
        QCOMPARE(finished.exitCode, expected);
        QCOMPARE(finished.errors, shown);
    }

    // Checks when progress lines appear: with 25 rules there is one at 10 and one at 20, but none
    // at 25, because the count is reported at full tens only.
    void statusTextsGoToStderrInOrder()
    {
        QByteArray rules = "<?xml version=\"1.0\"?>\n<Dorvexer>\n";
        // The same rule 25 times over: the first pass removes the only intern element and the
        // other 24 find nothing, so the total stays 1 while the rule count is high enough for
        // progress lines.
        for (int i = 0; i < 25; ++i)
            rules += "<Remove xpath=\"//intern\"/>\n";
        rules += "</Dorvexer>\n";
        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM), rules);
        QVERIFY(copy.isValid());
        QVERIFY(writeFile(copy.path(QStringLiteral("kunden.xml")), kTarget));

        const ProgramRun finished = runProgram(copy.program(), {QStringLiteral("kunden"), QStringLiteral("/l")});
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(finished.errors, QByteArray("Laden...\nLösche...\nLösche 10 von 25...\nLösche 20 von 25...\n"
                                             "Speichern...\nGelöschte XML-Knoten: 1\n"));
        // Everything else as on a desktop: the log entry and the output.
        QCOMPARE(readAll(copy.path(QStringLiteral("dorvexer.log"))),
                 QByteArray("kunden.xml\r\nGelöschte XML-Knoten: 1\r\n\r\n"));
        // The expected bytes also fix the format of the output: an encoding is declared although
        // the input names none, lines end in CRLF, and elements stand on lines of their own.
        QCOMPARE(readAll(copy.path(QStringLiteral("kunden.xml_dorvexed.xml"))),
                 QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kunden>\r\n<kunde/>\r\n</kunden>\r\n"));
    }

    // Every argument that is no switch names a target; they run in the order named, each with its own output
    // and log entry, and the exit status is the highest of theirs. "%E" stands for a folder elsewhere.
    void batchRunsEveryNamedTarget_data()
    {
        // The written and logged columns differ on purpose: a target can be logged without leaving
        // an output, as the rows with a broken file and with a test run show.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QStringList>("written");    // outputs made by the run, beside their targets
        QTest::addColumn<QByteArrayList>("logged");  // the log entries' captions, in order
        QTest::addColumn<QByteArray>("lastLine");    // on stderr

        // clang-format off
        QTest::newRow("several targets")
            << QStringList{"a", "b", "/l", "/q"} << 0 << QStringList{"a.xml", "b.xml"}
            << QByteArrayList{"a.xml", "b.xml"} << QByteArray("Fertig: 2 mit Bericht, 0 mit Fehler");
        // Switches count in either case, with a slash or a hyphen, at any position and more than
        // once. The log caption for sub/c is c.xml, without its folder.
        QTest::newRow("switches between the names")
            << QStringList{"/l", "a", "-Q", "sub/c", "/L"} << 0 << QStringList{"a.xml", "sub/c.xml"}
            << QByteArrayList{"a.xml", "c.xml"} << QByteArray("Fertig: 2 mit Bericht, 0 mit Fehler");
        // The missing name raises the status to 2 but does not stop the batch: b comes after it
        // and is still written and logged.
        QTest::newRow("a missing target among present ones")
            << QStringList{"a", "fehlt", "b", "/l"} << 2 << QStringList{"a.xml", "b.xml"}
            << QByteArrayList{"a.xml", "b.xml"} << QByteArray("Fertig: 2 mit Bericht, 0 mit Fehler, 1 nicht gefunden");
        // The folder, the pipe and the link to a device are counted apart from the name that does
        // not exist. None of these four gets a log entry. Opening a pipe that has no writer would
        // normally block, so a program that simply opened it would hang here.
        QTest::newRow("names that hold no regular file")
            << QStringList{"a", "ordner.xml", "fifo.xml", "geraet.xml", "fehlt", "/l"} << 2 << QStringList{"a.xml"}
            << QByteArrayList{"a.xml"}
            << QByteArray("Fertig: 1 mit Bericht, 0 mit Fehler, 1 nicht gefunden, 3 keine gewöhnliche Datei");
        // The broken file gets a log entry but no output, and b still runs after it. Its status 1
        // outweighs the 0 of the other two.
        QTest::newRow("an error among reports")
            << QStringList{"a", "kaputt", "b", "/l"} << 1 << QStringList{"a.xml", "b.xml"}
            << QByteArrayList{"a.xml", "kaputt.xml", "b.xml"} << QByteArray("Fertig: 2 mit Bericht, 1 mit Fehler");
        // Three spellings of one file leave a single target, so the run ends with the plain report
        // line and not with the batch summary.
        QTest::newRow("a target named twice runs once, as alone")
            << QStringList{"a", "a.xml", "./a.xml", "/l"} << 0 << QStringList{"a.xml"}
            << QByteArrayList{"a.xml"} << QByteArray("Gelöschte XML-Knoten: 1");
        // Stands for a shell pattern such as a.xml* that also catches files of an earlier run.
        // These two are skipped beside their own target a.xml, and skipping leaves the status at
        // 0.
        QTest::newRow("a pattern that matches earlier outputs")
            << QStringList{"a.xml", "a.xml_dorvexed.xml", "a.xml_temp.xml", "b.xml", "/l"} << 0
            << QStringList{"a.xml", "b.xml"} << QByteArrayList{"a.xml", "b.xml"}
            << QByteArray("Fertig: 2 mit Bericht, 0 mit Fehler, 2 übersprungen");
        // Named alone, the same file is an ordinary target. It contains no intern element, hence
        // the 0, and its output carries the suffix twice: a.xml_dorvexed.xml_dorvexed.xml.
        QTest::newRow("an earlier output named alone")
            << QStringList{"a.xml_dorvexed.xml", "/l"} << 0 << QStringList{"a.xml_dorvexed.xml"}
            << QByteArrayList{"a.xml_dorvexed.xml"} << QByteArray("Gelöschte XML-Knoten: 0");
        QTest::newRow("an absolute and a relative name")
            << QStringList{"%E/d.xml", "a", "/l"} << 0 << QStringList{"%E/d.xml", "a.xml"}
            << QByteArrayList{"d.xml", "a.xml"} << QByteArray("Fertig: 2 mit Bericht, 0 mit Fehler");
        // A test run leaves no outputs, but with /l each target still gets its log entry.
        QTest::newRow("test run of each")
            << QStringList{"a", "b", "/p", "/l"} << 0 << QStringList{}
            << QByteArrayList{"a.xml", "b.xml"} << QByteArray("Fertig: 2 mit Bericht, 0 mit Fehler");
        // clang-format on
    }

    void batchRunsEveryNamedTarget()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, expected);
        QFETCH(QStringList, written);
        QFETCH(QByteArrayList, logged);
        QFETCH(QByteArray, lastLine);

        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM), kControl);
        QTemporaryDir elsewhere;
        QVERIFY(copy.isValid() && elsewhere.isValid());
        // Holds no intern element, so a run over it reports 0 deletions, and it differs from what
        // the program writes for a.xml.
        const QByteArray earlierOutput = "<?xml version=\"1.0\"?>\n<kunden><kunde/></kunden>\n";
        for (const char* name : {"a.xml", "b.xml", "sub/c.xml"})
            QVERIFY(writeFile(copy.path(QString::fromLatin1(name)), kTarget));
        QVERIFY(writeFile(elsewhere.filePath(QStringLiteral("d.xml")), kTarget));
        QVERIFY(writeFile(copy.path(QStringLiteral("kaputt.xml")), "<kunden>"));
        // Names that hold something other than a regular file.
        QVERIFY(QDir(copy.folder()).mkdir(QStringLiteral("ordner.xml")));
        // mkfifo needs the name in the file system's own encoding, and 0 is its success value.
        QCOMPARE(::mkfifo(QFile::encodeName(copy.path(QStringLiteral("fifo.xml"))).constData(), 0600), 0);
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), copy.path(QStringLiteral("geraet.xml"))));
        QVERIFY(writeFile(copy.path(QStringLiteral("a.xml_dorvexed.xml")), earlierOutput));
        QVERIFY(writeFile(copy.path(QStringLiteral("a.xml_temp.xml")), earlierOutput));  // a killed run's
        // Taken after the setup and before the run, so that the later comparison shows what the
        // run itself added or removed. The second listing must use the same filter.
        const QStringList before = QDir(copy.folder()).entryList(QDir::Files);
        for (QString& argument : arguments)
            argument.replace(QStringLiteral("%E"), elsewhere.path());

        const ProgramRun finished = runProgram(copy.program(), arguments);
        QCOMPARE(finished.exitCode, expected);
        // The leading line break makes lastLine match a whole line; without it the end of a longer
        // last line would pass too.
        QVERIFY2(finished.errors.endsWith("\n" + lastLine + "\n"), finished.errors.constData());

        for (QString target : written) {
            target.replace(QStringLiteral("%E"), elsewhere.path());
            // filePath() returns an absolute name unchanged, so the output for %E/d.xml is looked
            // up in the other folder while relative names are resolved inside the copy.
            const QString output = QDir(copy.folder()).filePath(target + QStringLiteral("_dorvexed.xml"));
            QVERIFY2(readAll(output).startsWith("<?xml"), qPrintable(output));
        }
        // Nothing else is written beside the targets, and an earlier output stays unless its target ran; the
        // intermediate file a killed run left is gone once its target ran.
        QStringList expectedFiles = before;
        // Works out the listing to expect. For a.xml and b.xml, a.xml_dorvexed.xml is already in
        // the list, b.xml_dorvexed.xml is added and a.xml_temp.xml is taken out. Targets with a
        // slash add nothing, since the listing does not descend into subfolders.
        for (const QString& target : written) {
            if (!target.contains(QLatin1Char('/')) && !expectedFiles.contains(target + QStringLiteral("_dorvexed.xml")))
                expectedFiles << target + QStringLiteral("_dorvexed.xml");
            expectedFiles.removeAll(target + QStringLiteral("_temp.xml"));
        }
        if (!logged.isEmpty())
            expectedFiles << QStringLiteral("dorvexer.log");
        // entryList() returns its names sorted, while the names added above stand at the end, so
        // without sorting the lists would differ in order alone.
        expectedFiles.sort();
        QCOMPARE(QDir(copy.folder()).entryList(QDir::Files), expectedFiles);
        // Applies to the rows where a.xml is not written, such as the test run: the earlier output
        // must keep its exact content.
        if (!written.contains(QStringLiteral("a.xml")))
            QCOMPARE(readAll(copy.path(QStringLiteral("a.xml_dorvexed.xml"))), earlierOutput);

        // Each target's entry as a run of that file alone writes it.
        // An entry's status text holds no empty line, so the entries are what the empty lines part.
        const QByteArray log = readAll(copy.path(QStringLiteral("dorvexer.log")));
        QByteArrayList captions;
        qsizetype at = 0;
        // Each entry ends in an empty line, that is CRLF twice. The caption runs from the start of
        // the entry to its first CRLF, and adding 4 steps over the separator to the next entry.
        for (qsizetype end; (end = log.indexOf("\r\n\r\n", at)) >= 0; at = end + 4)
            captions << log.mid(at, log.indexOf("\r\n", at) - at);
        if (logged.isEmpty())
            QVERIFY(log == "<unreadable>");
        else
            QCOMPARE(captions, logged);
        // Only rows with two successful real runs have a log that can be predicted byte by byte,
        // as both targets then hold kTarget. A test run adds a line of its own to each entry.
        if (expected == 0 && logged.size() == 2 && !arguments.contains(QStringLiteral("/p")))
            QCOMPARE(log, logged[0] + "\r\nGelöschte XML-Knoten: 1\r\n\r\n" + logged[1] +
                              "\r\nGelöschte XML-Knoten: 1\r\n\r\n");
    }

    void testRunWritesNothing()
    {
        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM), kControl);
        QVERIFY(copy.isValid());
        QVERIFY(writeFile(copy.path(QStringLiteral("kunden.xml")), kTarget));
        // Text that no run would produce, so any write to the output, even a correct one, would be
        // noticed.
        QVERIFY(writeFile(copy.path(QStringLiteral("kunden.xml_dorvexed.xml")), "frühere Ausgabe"));

        const ProgramRun finished = runProgram(copy.program(), {"kunden", "/P", "-l"});
        QCOMPARE(finished.exitCode, 0);
        // The deletion is carried out in memory and counted as usual; the note about the test run
        // takes the place of the line for saving.
        QCOMPARE(finished.errors, QByteArray("Laden...\nLösche...\nProbelauf: nichts geschrieben\n"
                                             "Gelöschte XML-Knoten: 1\n"));
        QCOMPARE(readAll(copy.path(QStringLiteral("kunden.xml_dorvexed.xml"))), QByteArray("frühere Ausgabe"));
        // Hidden files are included, so an intermediate file with a leading dot would show up as
        // well. The log is the only file the run may add.
        QCOMPARE(QDir(copy.folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 QStringList({"dorvexer", "dorvexer.log", "dorvexer.xml", "kunden.xml", "kunden.xml_dorvexed.xml"}));
        QCOMPARE(readAll(copy.path(QStringLiteral("dorvexer.log"))),
                 QByteArray("kunden.xml\r\nProbelauf: nichts geschrieben\r\nGelöschte XML-Knoten: 1\r\n\r\n"));
    }

    void ruleReportNamesTheNamespaceARuleMisses()
    {
        // In XPath 1.0 a name without a prefix matches only elements in no namespace, so this rule
        // cannot hit the target below, whose elements are in a default namespace.
        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM),
                               "<Dorvexer><Remove xpath=\"//kunde[@status='alt']\"/></Dorvexer>");
        QVERIFY(copy.isValid());
        QVERIFY(writeFile(copy.path(QStringLiteral("kunden.xml")),
                          "<kunden xmlns=\"urn:example:kunden\"><kunde status=\"alt\"/><kunde/></kunden>"));

        // A rule without a hit is no error, so the status stays 0. The report repeats the search
        // by local name with the condition kept: of the two kunde elements only the one with
        // status alt counts, which gives 1.
        const ProgramRun finished = runProgram(copy.program(), {"kunden", "/r"});
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(finished.errors,
                 QByteArray("Laden...\nLösche...\nSpeichern...\nGelöschte XML-Knoten: 0\n"
                            "Remove //kunde[@status='alt']: 0 Treffer, nach lokalem Namen 1 im Namensraum "
                            "\"urn:example:kunden\"; Präfix binden mit "
                            "<Namespace prefix=\"n\" uri=\"urn:example:kunden\"/>, dann //n:kunde[@status='alt']\n"));
    }

    void faultyRuleEndsTheRunBeforeTheLoad()
    {
        // The first rule has an unclosed bracket and the second is valid, so the run must end
        // although one rule could have been applied.
        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM), "<Dorvexer><Count xpath=\"//kunde[\" default=\"1\"/>"
                                                                 "<Remove xpath=\"//intern\"/></Dorvexer>");
        QVERIFY(copy.isValid());
        // A large target, and one a load would fail on at its end.
        QByteArray target = "<kunden>";
        // The closing tag of kunden is left out, so a load would have to read through 200000
        // entries before it failed.
        for (int i = 0; i < 200000; ++i)
            target += "<kunde id=\"" + QByteArray::number(i) + "\"><name>Müller</name><intern/></kunde>";
        QVERIFY(writeFile(copy.path(QStringLiteral("kunden.xml")), target));

        const ProgramRun finished = runProgram(copy.program(), {"kunden", "/r"});
        QCOMPARE(finished.exitCode, 1);
        // The exact comparison proves the order: there is no line for loading, and the message
        // concerns the expression and not the unfinished target.
        QCOMPARE(finished.errors, QByteArray("Fehler: Ungültiger XPath-Ausdruck: \"//kunde[\"\n"));
        QVERIFY(!QFile::exists(copy.path(QStringLiteral("kunden.xml_dorvexed.xml"))));
    }

    void helpAndVersionNeedNoWindow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArrayList>("parts");

        // DIR is a placeholder that the test replaces with the folder of the copy, since the help
        // text names the real paths of the control and log files.
        QTest::newRow("help") << QStringList{"--help"}
                              << QByteArray("Aufruf:\ndorvexer Dateiname[.xml] [/l] [/q]\n/l Log-Datei schreiben\n"
                                            "/q Automatisch beenden\n/p Probelauf")
                              << QByteArrayList{"\n/r Regelbericht", "\n2 kein Lauf",
                                                "\nSteuerdatei: DIR/dorvexer.xml\n", "\nLog-Datei: DIR/dorvexer.log\n"};
        // An empty parts list tells the test to compare the whole output with start, not just its
        // beginning.
        QTest::newRow("version") << QStringList{"--version"} << QByteArray("Dorvexer " DORVEXER_VERSION "\n")
                                 << QByteArrayList{};
    }

    void helpAndVersionNeedNoWindow()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, start);
        QFETCH(QByteArrayList, parts);

        const ProgramCopy copy(QStringLiteral(DORVEXER_PROGRAM), kControl);

        QVERIFY(copy.isValid());
        // A platform that cannot start here: a window, even an invisible one, would end the program.
        QProcessEnvironment environment = withoutDisplay();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const ProgramRun finished = runProgram(copy.program(), arguments, {}, environment);
        QCOMPARE(finished.exitCode, 0);
        // Requested help and version go to stdout and leave stderr empty, in contrast to the usage
        // text shown when arguments are missing.
        QCOMPARE(finished.errors, QByteArray());
        QVERIFY2(finished.output.startsWith(start), finished.output.constData());
        if (parts.isEmpty())
            QCOMPARE(finished.output, start);
        // Taken by value because replace() changes the element in place.
        for (QByteArray part : parts)
            QVERIFY2(finished.output.contains(part.replace("DIR", copy.folder().toUtf8())),
                     finished.output.constData());

        // Not alone, the text is a file name like any other.
        const ProgramRun named = runProgram(copy.program(), arguments + QStringList{"/q"});
        // With /q beside it, --help is taken as the target --help.xml, which does not exist, hence
        // status 2.
        QCOMPARE(named.exitCode, 2);
        QCOMPARE(named.errors, "XML-Datei " + arguments.front().toUtf8() + ".xml nicht gefunden!\n");
    }

    // The control file is installed in lib/dorvexer while the program is started through
    // bin/dorvexer, so it has to follow the link to its real folder; looking beside the link would
    // find nothing.
    void installedProgramFindsItsControlFileThroughTheLink()
    {
        QTemporaryDir prefix;
        // The installed files, as a packager or a user installs them.
        const QStringList installInto{QStringLiteral("--install"), QStringLiteral(DORVEXER_BUILD_DIR),
                                      QStringLiteral("--prefix"), prefix.path()};
        // CMake runs with the full environment of the test process, not with the reduced one used
        // for the program itself.
        const ProgramRun installed = runProgram(QStringLiteral(DORVEXER_CMAKE), installInto, {},
                                                QProcessEnvironment::systemEnvironment(), 60000);
        QVERIFY2(installed.succeeded(), installed.describe());
        const QString link = prefix.filePath(QStringLiteral("bin/dorvexer"));
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFile::exists(prefix.filePath(QStringLiteral("share/applications/dorvexer.desktop"))));
        QVERIFY(QFile::exists(prefix.filePath(QStringLiteral("lib/dorvexer/dorvexer-window.so"))));
        QVERIFY(QFile::exists(prefix.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/dorvexer.svg"))));

        // As a file manager does: an absolute path, started from somewhere else.
        QTemporaryDir work;
        const QString target = work.filePath(QStringLiteral("kunden.xml"));
        QVERIFY(writeFile(target, readAll(QStringLiteral(DORVEXER_EXAMPLES "/kunden.xml"))));
        // Started in the temporary folder, so neither the control file nor the target can be found
        // through the working directory.
        const ProgramRun finished = runProgram(link, {target}, QDir::tempPath());
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(readAll(target + QStringLiteral("_dorvexed.xml")),
                 readAll(QStringLiteral(DORVEXER_EXAMPLES "/kunden.xml_dorvexed.expected")));

        // A control file the user already has is kept by a second install.
        const QString control = prefix.filePath(QStringLiteral("lib/dorvexer/dorvexer.xml"));
        // Overwrites the installed control file with content that the install would not produce,
        // so a replacement by the second install would show.
        QVERIFY(writeFile(control, "<Meine/>"));
        const ProgramRun again = runProgram(QStringLiteral(DORVEXER_CMAKE), installInto, {},
                                            QProcessEnvironment::systemEnvironment(), 60000);
        QVERIFY2(again.succeeded(), again.describe());
        QCOMPARE(readAll(control), QByteArray("<Meine/>"));
    }
};

// Gives the test process only a QCoreApplication, so it needs no display; whatever window code
// there is runs in the child processes.
QTEST_GUILESS_MAIN(ScriptedUseTest)
#include "ScriptedUseTest.moc"
