#include "app/ProgramStart.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>
#include <QtGlobal>

#include <malloc.h>
#include <signal.h>

namespace app {

namespace {

// Set once at the start, before any worker thread exists.
void (*freedMemoryReturn)() = [] { malloc_trim(0); };

QtMessageHandler qtMessages = nullptr;

void quietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (qtMessages)
        qtMessages(type, context, message);
}

}  // namespace

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void returnFreedMemory() { freedMemoryReturn(); }

void setFreedMemoryReturn(void (*how)()) { freedMemoryReturn = how; }

bool chooseQtPlatform()
{
    const bool noDisplay = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (noDisplay && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool headless = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    if (headless)
        qtMessages = qInstallMessageHandler(quietMessages);
    return headless;
}

void useGermanTexts()
{
    const QLocale german(QLocale::German, QLocale::Germany);
    QLocale::setDefault(german);                                    // dates and sizes in the file dialog
    auto* qtTexts = new QTranslator(QCoreApplication::instance());  // lives as long as the application
    if (qtTexts->load(german, QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTexts);
}

}  // namespace app
