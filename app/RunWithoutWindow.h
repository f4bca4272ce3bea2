// The program where nobody can see a window: over ssh, in a build pipeline, on a server without Qt's
// graphical libraries. Standard C++ only, so such a start never loads Qt.
#pragma once

#include <string>
#include <vector>

namespace app {

// Whether this start shows a window: a display is there (DISPLAY or WAYLAND_DISPLAY) and the user has not
// chosen Qt's offscreen platform (QT_QPA_PLATFORM=offscreen), or a platform of another name is chosen.
bool wantsWindow();

// The platform the window asks Qt for where the user has not chosen one (QT_QPA_PLATFORM unset): "xcb" where
// an X display is there (DISPLAY, also XWayland's in a Wayland session), since only on X11 can the window keep
// itself on top and go where its settings say; "wayland" with a Wayland display alone. Null where the user's
// QT_QPA_PLATFORM decides, or no display is there.
const char* windowPlatform();

// Runs the start as the window would, without one: the control file, each target named on the command line
// in turn with its own output, report and (with /l) log entry, every status text on stderr, one line each.
// Returns the exit status: the highest of the targets' (0 report, 1 error, 2 no run).
int runWithoutWindow(const std::string& programPath, const std::vector<std::string>& argvWithoutProgram);

}  // namespace app
