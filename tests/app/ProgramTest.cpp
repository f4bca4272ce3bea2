// The built program as scripts start it: a copy with its control file in a folder of its own, run with /l /q.
#include "support/ProgramRun.h"
#include "support/QtFiles.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray kControl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<Dorvexer>\n"
                            "  <Remove xpath=\"//intern\"/>\n"
                            "  <Insert xpath=\"/kunden/kunde\" attribute=\"status\" value=\"neu\"/>\n"
                            "</Dorvexer>\n";
const QByteArray kTarget = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<kunden>\n"
                           "  <kunde id=\"1\"><intern/><name>Müller</name></kunde>\n"
                           "  <kunde id=\"2\"><intern>x</intern></kunde>\n"
                           "</kunden>\n";
const QByteArray kReport = "Gelöschte XML-Knoten: 2\r\nDurchgeführte Einfügungen: 2";
const QByteArray kOutput = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                           "<kunden>\r\n"
                           "<kunde id=\"1\" status=\"neu\">\r\n"
                           "<name>Müller</name>\r\n"
                           "</kunde>\r\n"
                           "<kunde id=\"2\" status=\"neu\"/>\r\n"
                           "</kunden>\r\n";
// What a run on the wrong file or with the wrong control file would report.
const QByteArray kDecoyTarget = "<kunden/>\n";
const QByteArray kDecoyControl = "<Dorvexer/>\n";

QByteArray logEntry(const QByteArray& caption) { return caption + "\r\n" + kReport + "\r\n\r\n"; }

// A program folder (the copied program and its control file) and a separate current folder for the process.
class Installation {
public:
    bool prepare() const { return m_program.isValid() && m_elsewhere.isValid(); }
    QString path(const QString& name) const { return m_program.path(name); }
    QString elsewhere(const QString& name) const { return m_elsewhere.filePath(name); }
    QString programPath() const { return m_program.program(); }
    QString logPath() const { return path("dorvexer.log"); }

    // Runs the program (the copy, or a link to it) from the other folder on the offscreen platform.
    ProgramRun run(const QStringList& arguments, const QString& program = QString()) const
    {
        return runProgram(program.isEmpty() ? programPath() : program, arguments, m_elsewhere.path(), offscreen());
    }

private:
    ProgramCopy m_program{QStringLiteral(DORVEXER_PROGRAM), kControl};
    QTemporaryDir m_elsewhere;
};

}  // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void runsTheNamedTarget_data();
    void runsTheNamedTarget();
    void appendsOneLogEntryPerRun();
    void findsItsControlFileBehindALink();
};

void ProgramTest::runsTheNamedTarget_data()
{
    // clang-format off
    QTest::addColumn<QString>("targetFile");  // where the target lies, in the program's folder or elsewhere
    QTest::addColumn<bool>("elsewhere");
    QTest::addColumn<QString>("argument");    // %1 stands for the other folder
    QTest::addColumn<QString>("logSwitch");
    QTest::addColumn<QByteArray>("caption");

    QTest::newRow("relative name with a folder")
        << "daten/kunden.xml" << false << "daten/kunden" << "/l" << QByteArray("kunden.xml");
    QTest::newRow("name without extension") << "kunden.xml" << false << "kunden" << "/l" << QByteArray("kunden.xml");
    QTest::newRow("name with extension") << "kunden.xml" << false << "kunden.xml" << "/l" << QByteArray("kunden.xml");
    QTest::newRow("quoted name with a blank")
        << "Meine Daten.xml" << false << "Meine Daten" << "/l" << QByteArray("Meine Daten.xml");
    QTest::newRow("log switch -L") << "kunden.xml" << false << "kunden" << "-L" << QByteArray("kunden.xml");
    QTest::newRow("absolute path")
        << "abgelegt/kunden.xml" << true << "%1/abgelegt/kunden.xml" << "/l" << QByteArray("kunden.xml");
    // clang-format on
}

void ProgramTest::runsTheNamedTarget()
{
    QFETCH(QString, targetFile);
    QFETCH(bool, elsewhere);
    QFETCH(QString, argument);
    QFETCH(QString, logSwitch);
    QFETCH(QByteArray, caption);

    Installation installation;
    QVERIFY(installation.prepare());
    const QString target = elsewhere ? installation.elsewhere(targetFile) : installation.path(targetFile);
    QVERIFY(writeFile(target, kTarget));
    if (!elsewhere)  // the same name in the current folder must not be taken
        QVERIFY(writeFile(installation.elsewhere(targetFile), kDecoyTarget));

    const ProgramRun run =
        installation.run({QString(argument).replace("%1", installation.elsewhere(".")), logSwitch, "/q"});
    QVERIFY2(run.succeeded(), run.describe());

    QCOMPARE(readAll(installation.logPath()), logEntry(caption));
    QCOMPARE(readAll(target + "_dorvexed.xml"), kOutput);
    QCOMPARE(readAll(target), kTarget);
    const QString name = QFileInfo(target).fileName();
    QCOMPARE(QDir(QFileInfo(target).path()).entryList({name + "*"}, QDir::Files),
             QStringList({name, name + "_dorvexed.xml"}));  // no intermediate or temporary file left
}

void ProgramTest::appendsOneLogEntryPerRun()
{
    Installation installation;
    QVERIFY(installation.prepare());
    QVERIFY(writeFile(installation.path("kunden.xml"), kTarget));

    const ProgramRun run = installation.run({"kunden", "/l", "/q"});
    QVERIFY2(run.succeeded(), run.describe());
    const ProgramRun again = installation.run({"kunden", "/l", "/q"});
    QVERIFY2(again.succeeded(), again.describe());

    QCOMPARE(readAll(installation.logPath()), logEntry("kunden.xml") + logEntry("kunden.xml"));
    QCOMPARE(readAll(installation.path("kunden.xml_dorvexed.xml")), kOutput);
}

void ProgramTest::findsItsControlFileBehindALink()
{
    Installation installation;
    QVERIFY(installation.prepare());
    QVERIFY(writeFile(installation.path("kunden.xml"), kTarget));
    // Beside the link lie a control file and a target of the same names that must not be taken.
    const QString link = installation.elsewhere("verknuepft/dorvexer");
    QVERIFY(writeFile(installation.elsewhere("verknuepft/dorvexer.xml"), kDecoyControl));
    QVERIFY(writeFile(installation.elsewhere("verknuepft/kunden.xml"), kDecoyTarget));
    QVERIFY(QFile::link(installation.programPath(), link));

    const ProgramRun run = installation.run({"kunden", "/l", "/q"}, link);
    QVERIFY2(run.succeeded(), run.describe());

    QCOMPARE(readAll(installation.logPath()), logEntry("kunden.xml"));
    QCOMPARE(readAll(installation.path("kunden.xml_dorvexed.xml")), kOutput);
    QVERIFY(!QFileInfo::exists(installation.elsewhere("verknuepft/dorvexer.log")));
    QVERIFY(!QFileInfo::exists(installation.elsewhere("verknuepft/kunden.xml_dorvexed.xml")));
}

QTEST_GUILESS_MAIN(ProgramTest)
#include "ProgramTest.moc"
