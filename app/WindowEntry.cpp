// The window module's entry, which the program finds by name when it loads the module (WindowModule.h).
#include "app/QtStart.h"
#include "app/WindowModule.h"

extern "C" __attribute__((visibility("default"))) int dorvexerShowWindow(const app::WindowStart& start)
{
    return app::showWindow(start);
}
