// The window's position, size and transparency kept in the control file's Window element.
#pragma once

#include <optional>
#include <string>

namespace engine {
struct ControlDocument;
}
namespace xml {
class Document;
}

namespace app {

inline constexpr int kMinimumOuterWidth = 208;
inline constexpr int kMinimumOuterHeight = 100;

// The window's settings: its outer frame as the window manager draws it, and the transparency check mark.
struct WindowSettings {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool transparent = false;

    bool operator==(const WindowSettings&) const = default;
};

// What a control document sets of them. A value it holds is read as the program reads numbers and truth
// values, a malformed position or transparency giving the window's current value; a malformed width or
// height is taken as missing. One it lacks stays empty, and the window keeps its own.
struct StoredWindowSettings {
    std::optional<int> left;
    std::optional<int> top;
    std::optional<int> width;   // at least kMinimumOuterWidth
    std::optional<int> height;  // at least kMinimumOuterHeight
    std::optional<bool> transparent;

    bool operator==(const StoredWindowSettings&) const = default;
};

// Reads each value from the first Window element that has it, anywhere in the control document. `current`
// is the window as it stands, the fallback for a malformed value.
StoredWindowSettings restoreWindowSettings(const xml::Document& control, const WindowSettings& current,
                                           char decimalSeparator);

// Writes the five values into the first Window element (appending one when there is none) and saves the
// whole control document, under the control document lock. The file is replaced through a temporary file,
// so a failed save never leaves it truncated. Throws with the message for the error report.
void saveWindowSettings(engine::ControlDocument& control, const std::string& controlFileName,
                        const WindowSettings& settings);

}  // namespace app
