// Closing the window through its title bar while a long run is going on, again and again at different
// stages of the run: the close is never refused and never hangs, the worker stops without writing into the
// window (also when the window is destroyed at once), and the output is either missing or complete.
#include "app/DorvexerForm.h"
#include "xml/XmlDocument.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <memory>
#include <optional>
#include <string>

namespace {

// No modal dialog may open in a test.
class TestForm : public TForm1 {
public:
    using TForm1::TForm1;
    std::vector<std::string> chooseTargetFiles() override { return {}; }
    void showErrorReport(const std::string&) override {}
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

enum class Moment { Loading, Deleting, Saving };

// Carries out the window's queued calls until its status text is `text` or the run has ended.
void waitForStatus(TForm1& form, const std::string& text)
{
    while (form.runInProgress() && form.statusText() != text)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

class ClosingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void closingThroughTheTitleBarDuringALongRun();

private:
    QTemporaryDir m_dir;
    QByteArray m_fullOutput;
    std::optional<xml::ThreadSetup> m_quiet;
};

void ClosingTest::initTestCase()
{
    xml::initialise();
    m_quiet.emplace();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(m_dir.isValid());

    QByteArray rules = "<?xml version=\"1.0\"?>\n<Dorvexer>\n";
    for (int i = 0; i < 30; ++i)
        rules += "  <Remove xpath=\"//kunde[@id='" + QByteArray::number(i) + "']/intern\"/>\n";
    rules += "  <Insert xpath=\"//kunde\" attribute=\"status\" value=\"neu\"/>\n</Dorvexer>\n";
    QVERIFY(writeFile(m_dir.filePath("dorvexer.xml"), rules));
    QByteArray target = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kunden>\n";
    for (int i = 0; i < 2000; ++i)
        target += "  <kunde id=\"" + QByteArray::number(i) + "\"><intern/><name>Müller</name></kunde>\n";
    target += "</kunden>\n";
    QVERIFY(writeFile(m_dir.filePath("kunden.xml"), target));

    // The complete output, from a run that is let finish.
    TestForm form(m_dir.filePath("dorvexer").toStdString(), {"kunden"});
    form.show();
    QTRY_VERIFY_WITH_TIMEOUT(!form.runInProgress(), 60000);
    QCOMPARE(form.exitStatus(), 0);
    m_fullOutput = readAll(m_dir.filePath("kunden.xml_dorvexed.xml"));
    QVERIFY(m_fullOutput.contains("<kunde id=\"1999\" status=\"neu\">"));
}

void ClosingTest::closingThroughTheTitleBarDuringALongRun()
{
    const QString output = m_dir.filePath("kunden.xml_dorvexed.xml");
    const QString log = m_dir.filePath("dorvexer.log");
    const QStringList files{"dorvexer.xml", "kunden.xml"};
    const int moments = 3;
    for (int round = 0; round < 50; ++round) {
        const Moment moment = static_cast<Moment>(round % moments);
        const bool destroyAtOnce = round % 2 == 1;
        QFile::remove(output);
        QFile::remove(log);

        auto form = std::make_unique<TestForm>(m_dir.filePath("dorvexer").toStdString(),
                                               std::vector<std::string>{"kunden", "/l"});
        form->show();
        QVERIFY(form->runInProgress());
        if (moment == Moment::Deleting)
            waitForStatus(*form, "Lösche...");
        else if (moment == Moment::Saving)
            waitForStatus(*form, "Speichern...");

        const bool running = form->runInProgress();
        const std::string shown = form->statusText();
        form->windowHandle()->close();  // what the title bar's close button does
        QVERIFY2(!form->isVisible(), qPrintable(QStringLiteral("round %1").arg(round)));
        if (!destroyAtOnce) {
            // The worker ends by itself and nothing it still says reaches the window.
            form->WorkerThread->wait();
            QCoreApplication::processEvents();
            QCOMPARE(form->statusText(), shown);
            QCOMPARE(form->runInProgress(), running);
        }
        if (running)
            QCOMPARE(form->exitStatus(), 1);
        form.reset();  // waits for a worker that is still going
        QCoreApplication::processEvents();

        // Stopped before its last check point the run wrote nothing; after it, the complete output.
        if (QFile::exists(output))
            QVERIFY2(readAll(output) == m_fullOutput, qPrintable(QStringLiteral("round %1").arg(round)));
        QCOMPARE(QFile::exists(log), !running);
        QStringList expected = files;
        if (QFile::exists(output))
            expected.append("kunden.xml_dorvexed.xml");
        if (QFile::exists(log))
            expected.append("dorvexer.log");
        expected.sort();
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files, QDir::Name), expected);
    }
}

QTEST_MAIN(ClosingTest)
#include "ClosingTest.moc"
