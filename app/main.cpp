#include "app/DorvexerForm.h"
#include "xml/XmlDocument.h"

#include <QApplication>

#include <malloc.h>
#ifdef DORVEXER_MIMALLOC
#include <mimalloc.h>
#endif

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

// Qt complains on stderr about a missing runtime folder that the program never uses; in a pipeline log
// that line would stand between the status texts.
QtMessageHandler qtMessages = nullptr;

void quietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (qtMessages)
        qtMessages(type, context, message);
}

}  // namespace

int main(int argc, char* argv[])
{
    // A large target is millions of small allocations on the worker thread, and every rule walks them all.
#ifdef DORVEXER_MIMALLOC
    // mimalloc lays the nodes out densely, and on 2 MiB pages (transparent huge pages, where the system
    // offers them) the load pays a fraction of the page faults and the walks a fraction of the TLB misses:
    // a 100 MiB run takes about half the time it takes on glibc's malloc.
    mi_option_set(mi_option_large_os_pages, 1);
#else
    // In a thread arena of its own glibc grows the heap a page at a time, which takes longer than the
    // parse itself.
    mallopt(M_ARENA_MAX, 1);
#endif
    const std::string program = programPath(argv[0]);
    std::vector<std::string> arguments(argv + 1, argv + argc);  // the bytes as given, no conversion

    // Without a display (started over ssh, from a build pipeline) the program runs on Qt's offscreen
    // platform instead of failing for want of a platform plugin.
    const bool noDisplay = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (noDisplay && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool headless = qgetenv("QT_QPA_PLATFORM") == "offscreen";

    if (headless)
        qtMessages = qInstallMessageHandler(quietMessages);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dorvexer"));
    xml::initialise();  // once, on the window thread, before any worker starts
    xml::ThreadSetup quiet;

    TForm1 Form1(program, arguments);
    Form1.setHeadless(headless);
    Form1.show();
    application.exec();
    return Form1.exitStatus();
}
