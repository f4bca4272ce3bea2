// The program as scripts use it: separate processes without a display, exit statuses, stderr, install.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char* const kControl = "<?xml version=\"1.0\"?>\n<Dorvexer>\n<Remove xpath=\"//intern\"/>\n</Dorvexer>\n";
const char* const kTarget = "<?xml version=\"1.0\"?>\n<kunden><kunde/><intern/></kunden>\n";

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An environment as over ssh: no display of any kind, nothing that picks a Qt platform.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

struct Finished {
    int exitCode = -1;
    QByteArray errorOutput;
    QByteArray output;
};

Finished runProgram(const QString& program, const QStringList& arguments, const QString& workingFolder = {},
                    const QProcessEnvironment& environment = withoutDisplay())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    // Headless, the program never waits for a person: it always ends by itself.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardError(),
            process.readAllStandardOutput()};
}

}  // namespace

class ScriptedUseTest : public QObject {
    Q_OBJECT

private:
    // A copy of the program with its control file beside it, in a folder of the test's own.
    QString installCopy(const QTemporaryDir& dir, const QByteArray& control)
    {
        const QString program = dir.filePath(QStringLiteral("dorvexer"));
        QFile::copy(QStringLiteral(DORVEXER_PROGRAM), program);
        QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
        if (!control.isNull())
            writeFile(dir.filePath(QStringLiteral("dorvexer.xml")), control);
        return program;
    }

private slots:
    void exitStatus_data()
    {
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("outputFolder");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QByteArray>("shown");

        QTest::newRow("report") << QByteArray(kControl) << QStringList{"kunden"} << false << 0
                                << QByteArray("Gelöschte XML-Knoten: 1");
        QTest::newRow("report, /q") << QByteArray(kControl) << QStringList{"kunden", "/q"} << false << 0
                                    << QByteArray("Gelöschte XML-Knoten: 1");
        QTest::newRow("rule error") << QByteArray("<D><Remove xpath=\"//[\"/></D>") << QStringList{"kunden"}
                                    << false << 1 << QByteArray("Fehler: Ungültiger XPath-Ausdruck: \"//[\"");
        QTest::newRow("output stage fails") << QByteArray(kControl) << QStringList{"kunden", "/q"} << true << 1
                                            << QByteArray("Fehler: Ausgabedatei kann nicht geschrieben werden");
        QTest::newRow("control file missing") << QByteArray() << QStringList{"kunden"} << false << 2
                                              << QByteArray("Steuerdatei dorvexer.xml nicht gefunden!");
        QTest::newRow("control file broken") << QByteArray("<D>") << QStringList{"kunden"} << false << 2
                                             << QByteArray("Fehler: ");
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

        QTemporaryDir dir;
        const QString program = installCopy(dir, control);
        writeFile(dir.filePath(QStringLiteral("kunden.xml")), kTarget);
        if (outputFolder)
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("kunden.xml_dorvexed.xml")));

        const Finished finished = runProgram(program, arguments);
        QCOMPARE(finished.exitCode, expected);
        QVERIFY2(finished.errorOutput.contains(shown), finished.errorOutput.constData());
    }

    // Every word after the program's name belongs to the program, also one that Qt would take for its own
    // switch, and nothing but the program's lines reaches stderr.
    void stderrHoldsTheProgramsLinesOnly_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QByteArray>("shown");

        const QByteArray report = "Laden...\nLösche...\nSpeichern...\nGelöschte XML-Knoten: 1\n";
        QTest::newRow("opaque window")
            << QByteArray("<Window transparent=\"0\"/>") << QStringList{"kunden"} << 0 << report;
        QTest::newRow("transparent window, stored place")
            << QByteArray("<Window x=\"300\" y=\"200\" width=\"250\" height=\"150\" transparent=\"-1\"/>")
            << QStringList{"kunden"} << 0 << report;
        QTest::newRow("-platform is the file name")
            << QByteArray() << QStringList{"-platform", "gibtsnicht"} << 2
            << QByteArray("XML-Datei -platform.xml nicht gefunden!\n");
        QTest::newRow("-style is the file name")
            << QByteArray() << QStringList{"-style", "fusion", "kunden"} << 2
            << QByteArray("XML-Datei -style.xml nicht gefunden!\n");
        QTest::newRow("-reverse is the file name")
            << QByteArray() << QStringList{"-reverse"} << 2
            << QByteArray("XML-Datei -reverse.xml nicht gefunden!\n");
        QTest::newRow("Qt's switch after the file name")
            << QByteArray() << QStringList{"kunden", "-geometry", "10x10+5+5", "-platform", "gibtsnicht"} << 0
            << report;
    }

    void stderrHoldsTheProgramsLinesOnly()
    {
        QFETCH(QByteArray, window);
        QFETCH(QStringList, arguments);
        QFETCH(int, expected);
        QFETCH(QByteArray, shown);

        QTemporaryDir dir;
        const QByteArray rules = "<Remove xpath=\"//intern\"/>\n";
        const QString program =
            installCopy(dir, "<?xml version=\"1.0\"?>\n<Dorvexer>\n" + window + rules + "</Dorvexer>\n");
        writeFile(dir.filePath(QStringLiteral("kunden.xml")), kTarget);

        const Finished finished = runProgram(program, arguments);
        QCOMPARE(finished.exitCode, expected);
        QCOMPARE(finished.errorOutput, shown);
    }

    void statusTextsGoToStderrInOrder()
    {
        QByteArray rules = "<?xml version=\"1.0\"?>\n<Dorvexer>\n";
        for (int i = 0; i < 25; ++i)
            rules += "<Remove xpath=\"//intern\"/>\n";
        rules += "</Dorvexer>\n";
        QTemporaryDir dir;
        const QString program = installCopy(dir, rules);
        writeFile(dir.filePath(QStringLiteral("kunden.xml")), kTarget);

        const Finished finished = runProgram(program, {QStringLiteral("kunden"), QStringLiteral("/l")});
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(finished.errorOutput, QByteArray("Laden...\nLösche...\nLösche 10 von 25...\nLösche 20 von 25...\n"
                                                  "Speichern...\nGelöschte XML-Knoten: 1\n"));
        // Everything else as on a desktop: the log entry and the output.
        QCOMPARE(readFile(dir.filePath(QStringLiteral("dorvexer.log"))),
                 QByteArray("kunden.xml\r\nGelöschte XML-Knoten: 1\r\n\r\n"));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("kunden.xml_dorvexed.xml"))),
                 QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kunden>\r\n<kunde/>\r\n</kunden>\r\n"));
    }

    void testRunWritesNothing()
    {
        QTemporaryDir dir;
        const QString program = installCopy(dir, kControl);
        writeFile(dir.filePath(QStringLiteral("kunden.xml")), kTarget);
        writeFile(dir.filePath(QStringLiteral("kunden.xml_dorvexed.xml")), "frühere Ausgabe");

        const Finished finished = runProgram(program, {"kunden", "/P", "-l"});
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(finished.errorOutput, QByteArray("Laden...\nLösche...\nProbelauf: nichts geschrieben\n"
                                                  "Gelöschte XML-Knoten: 1\n"));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("kunden.xml_dorvexed.xml"))), QByteArray("frühere Ausgabe"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 QStringList({"dorvexer", "dorvexer.log", "dorvexer.xml", "kunden.xml", "kunden.xml_dorvexed.xml"}));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("dorvexer.log"))),
                 QByteArray("kunden.xml\r\nProbelauf: nichts geschrieben\r\nGelöschte XML-Knoten: 1\r\n\r\n"));
    }

    void ruleReportNamesTheNamespaceARuleMisses()
    {
        QTemporaryDir dir;
        const QString program = installCopy(dir, "<Dorvexer><Remove xpath=\"//kunde[@status='alt']\"/></Dorvexer>");
        writeFile(dir.filePath(QStringLiteral("kunden.xml")),
                  "<kunden xmlns=\"urn:example:kunden\"><kunde status=\"alt\"/><kunde/></kunden>");

        const Finished finished = runProgram(program, {"kunden", "/r"});
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(finished.errorOutput,
                 QByteArray("Laden...\nLösche...\nSpeichern...\nGelöschte XML-Knoten: 0\n"
                            "Remove //kunde[@status='alt']: 0 Treffer, nach lokalem Namen 1 im Namensraum "
                            "\"urn:example:kunden\"; Präfix binden mit "
                            "<Namespace prefix=\"n\" uri=\"urn:example:kunden\"/>, dann //n:kunde[@status='alt']\n"));
    }

    void faultyRuleEndsTheRunBeforeTheLoad()
    {
        QTemporaryDir dir;
        const QString program = installCopy(dir, "<Dorvexer><Count xpath=\"//kunde[\" default=\"1\"/>"
                                                 "<Remove xpath=\"//intern\"/></Dorvexer>");
        // A large target, and one a load would fail on at its end.
        QByteArray target = "<kunden>";
        for (int i = 0; i < 200000; ++i)
            target += "<kunde id=\"" + QByteArray::number(i) + "\"><name>Müller</name><intern/></kunde>";
        writeFile(dir.filePath(QStringLiteral("kunden.xml")), target);

        const Finished finished = runProgram(program, {"kunden", "/r"});
        QCOMPARE(finished.exitCode, 1);
        QCOMPARE(finished.errorOutput, QByteArray("Fehler: Ungültiger XPath-Ausdruck: \"//kunde[\"\n"));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("kunden.xml_dorvexed.xml"))));
    }

    void helpAndVersionNeedNoWindow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArrayList>("parts");

        QTest::newRow("help") << QStringList{"--help"}
                              << QByteArray("Aufruf:\ndorvexer Dateiname[.xml] [/l] [/q]\n/l Log-Datei schreiben\n"
                                            "/q Automatisch beenden\n/p Probelauf")
                              << QByteArrayList{"\n/r Regelbericht", "\n2 kein Lauf", "\nSteuerdatei: DIR/dorvexer.xml\n",
                                                "\nLog-Datei: DIR/dorvexer.log\n"};
        QTest::newRow("version") << QStringList{"--version"} << QByteArray("Dorvexer " DORVEXER_VERSION "\n")
                                 << QByteArrayList{};
    }

    void helpAndVersionNeedNoWindow()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, start);
        QFETCH(QByteArrayList, parts);

        QTemporaryDir dir;
        const QString program = installCopy(dir, kControl);
        // A platform that cannot start here: a window, even an invisible one, would end the program.
        QProcessEnvironment environment = withoutDisplay();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const Finished finished = runProgram(program, arguments, {}, environment);
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(finished.errorOutput, QByteArray());
        QVERIFY2(finished.output.startsWith(start), finished.output.constData());
        if (parts.isEmpty())
            QCOMPARE(finished.output, start);
        for (QByteArray part : parts)
            QVERIFY2(finished.output.contains(part.replace("DIR", dir.path().toUtf8())), finished.output.constData());

        // Not alone, the text is a file name like any other.
        const Finished named = runProgram(program, arguments + QStringList{"/q"});
        QCOMPARE(named.exitCode, 2);
        QCOMPARE(named.errorOutput, "XML-Datei " + arguments.front().toUtf8() + ".xml nicht gefunden!\n");
    }

    void installedProgramFindsItsControlFileThroughTheLink()
    {
        QTemporaryDir prefix;
        QProcess install;
        install.start(QStringLiteral(DORVEXER_CMAKE),
                      {QStringLiteral("--install"), QStringLiteral(DORVEXER_BUILD_DIR), QStringLiteral("--prefix"),
                       prefix.path()});
        QVERIFY(install.waitForFinished(60000));
        QCOMPARE(install.exitCode(), 0);
        const QString link = prefix.filePath(QStringLiteral("bin/dorvexer"));
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFile::exists(prefix.filePath(QStringLiteral("share/applications/dorvexer.desktop"))));
        QVERIFY(QFile::exists(prefix.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/dorvexer.svg"))));

        // As a file manager does: an absolute path, started from somewhere else.
        QTemporaryDir work;
        const QString target = work.filePath(QStringLiteral("kunden.xml"));
        writeFile(target, readFile(QStringLiteral(DORVEXER_EXAMPLES "/kunden.xml")));
        const Finished finished = runProgram(link, {target}, QDir::tempPath());
        QCOMPARE(finished.exitCode, 0);
        QCOMPARE(readFile(target + QStringLiteral("_dorvexed.xml")),
                 readFile(QStringLiteral(DORVEXER_EXAMPLES "/kunden.xml_dorvexed.expected")));

        // A control file the user already has is kept by a second install.
        const QString control = prefix.filePath(QStringLiteral("lib/dorvexer/dorvexer.xml"));
        writeFile(control, "<Meine/>");
        install.start(QStringLiteral(DORVEXER_CMAKE),
                      {QStringLiteral("--install"), QStringLiteral(DORVEXER_BUILD_DIR), QStringLiteral("--prefix"),
                       prefix.path()});
        QVERIFY(install.waitForFinished(60000));
        QCOMPARE(readFile(control), QByteArray("<Meine/>"));
    }
};

QTEST_GUILESS_MAIN(ScriptedUseTest)
#include "ScriptedUseTest.moc"
