// Test driver for FaultTest: the program's window on the control file beside the given program path,
// saving its settings through Ctrl+S again and again while it moves between two positions, so that the
// control file takes two contents in turn and a test can kill the process in the middle of a save.
//
//     SaveDriver <program path> <saves, 0 for no end>
//
// It prints "gespeichert <n>" on stdout after each save; a failed save prints the error report and exits 3.
#include "app/DorvexerForm.h"
#include "xml/XmlDocument.h"

#include <QAction>
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Qt's complaint about a missing runtime folder, which nothing here uses, would stand in every test log.
void quietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
        qt_message_output(type, context, message);
}

class DriverForm : public TForm1 {
public:
    using TForm1::TForm1;
    void showErrorReport(const std::string& message) override
    {
        std::printf("Fehlermeldung: %s\n", message.c_str());
        std::fflush(stdout);
        std::exit(3);
    }
};

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    const std::string program = argv[1];
    const long saves = std::strtol(argv[2], nullptr, 10);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietMessages);
    QApplication application(argc, argv);
    xml::initialise();
    xml::ThreadSetup quiet;

    DriverForm form(program, {});
    form.show();  // reads the control file and restores the window from it
    QApplication::processEvents();
    for (long n = 1; saves == 0 || n <= saves; ++n) {
        form.move(n % 2 ? 100 : 200, 50);
        form.miSave->trigger();  // what Ctrl+S does
        std::printf("gespeichert %ld\n", n);
        std::fflush(stdout);
    }
    return 0;
}
