#include "app/CommandLine.h"
#include "app/DorvexerForm.h"
#include "app/ProgramStart.h"
#include "xml/XmlDocument.h"

#include <QApplication>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The running program file itself, not a link that started it: the control file lies beside it.
std::string programPath(const char* argv0)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        path = std::filesystem::absolute(argv0, error);
    return path.string();
}

}  // namespace

int main(int argc, char* argv[])
{
    app::setUpAllocator();
    app::ignoreFileSizeSignal();
    const std::string program = programPath(argv[0]);
    std::vector<std::string> arguments(argv + 1, argv + argc);  // the bytes as given, no conversion
    if (app::answerInformationRequest(program, arguments))
        return 0;  // no window for --help or --version

    const bool headless = app::chooseQtPlatform();
    app::QtArguments qtArguments(argv[0]);
    QApplication application(qtArguments.argc, qtArguments.argv);
    QApplication::setApplicationName(QStringLiteral("Dorvexer"));
    app::useGermanTexts();
    xml::initialise();  // once, on the window thread, before any worker starts
    xml::ThreadSetup quiet;

    TForm1 Form1(program, arguments);
    Form1.setHeadless(headless);
    Form1.show();
    application.exec();
    return Form1.exitStatus();
}
