/*
 * Runs the windowed program: showWindow sets up Qt's arguments, the application, the German texts
 * and the XML library in that order, then stays in the event loop until it ends and returns the
 * form's exit status.
 */
#include "app/QtStart.h"

#include "app/DorvexerForm.h"
#include "app/ProgramStart.h"
#include "app/RunWithoutWindow.h"
#include "app/WindowModule.h"
#include "xml/XmlDocument.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include <cstring>

namespace app {

QtArguments::QtArguments(char* programName, const char* platform) : argv{programName, nullptr, nullptr, nullptr}
{
    // At most 15 characters fit beside the terminating zero; a null or longer name leaves argc at
    // 1. With "xcb" argc becomes 3 and argv[3] stays null as the end mark.
    if (platform && std::strlen(platform) < sizeof m_platform) {
        std::strcpy(m_platform, platform);
        argv[argc++] = m_platformSwitch;
        argv[argc++] = m_platform;
    }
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

int showWindow(const WindowStart& start)
{
    // Set before the form exists, because a worker reads this plain pointer without a lock.
    setFreedMemoryReturn(start.returnFreedMemory);
    QtArguments qtArguments(start.programName, windowPlatform());
    QApplication application(qtArguments.argc, qtArguments.argv);
    QApplication::setApplicationName(QStringLiteral("Dorvexer"));
    useGermanTexts();
    xml::initialise();  // once, on the window thread, before any worker starts
    xml::ThreadSetup quiet;

    // Declared after the application, so the form is destroyed first, as a QWidget must be.
    TForm1 Form1(start.programPath, start.arguments);
    Form1.show();
    application.exec();
    return Form1.exitStatus();
}

}  // namespace app
