// Qt's part of the program's start: the application object, Qt's own texts, the window and its event loop.
#pragma once

namespace app {

struct WindowStart;

// What Qt is given for its QApplication: the program's name, and the program's own choice of platform where
// it makes one (windowPlatform). Qt would take switches of its own (-platform, -style, -geometry, -reverse,
// ...) out of the command line and abort on some of them, while every word after the program's name belongs
// to the program. Environment variables such as QT_QPA_PLATFORM still reach Qt. Must live as long as the
// QApplication.
struct QtArguments {
    explicit QtArguments(char* programName, const char* platform = nullptr);
    QtArguments(const QtArguments&) = delete;  // argv points into this object
    QtArguments& operator=(const QtArguments&) = delete;
    int argc = 1;
    char* argv[4];

private:
    char m_platformSwitch[10] = "-platform";
    char m_platform[16] = {};
};

// Qt's own texts (the file dialog, message box buttons, the key names of shortcuts such as "Strg+O") in
// German, whatever the user's locale says: the program speaks German only. Called once the QApplication
// exists; without Qt's German catalogue installed, those texts stay English.
void useGermanTexts();

// Shows the main window for the start and runs until it closes; returns the exit status.
int showWindow(const WindowStart& start);

}  // namespace app
