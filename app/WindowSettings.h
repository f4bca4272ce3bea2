// The window's position, size and transparency kept in the control file's Window element.
#pragma once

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

// What the settings need of the window: outer position and size, and the transparency check mark.
class SettingsWindow {
public:
    virtual ~SettingsWindow() = default;
    virtual int outerLeft() const = 0;
    virtual int outerTop() const = 0;
    virtual int outerWidth() const = 0;
    virtual int outerHeight() const = 0;
    virtual bool transparentChecked() const = 0;
    virtual void setOuterLeft(int left) = 0;
    virtual void setOuterTop(int top) = 0;
    virtual void setOuterWidth(int width) = 0;
    virtual void setOuterHeight(int height) = 0;
    virtual void setTransparentChecked(bool checked) = 0;
    virtual void applyTransparency() = 0;  // from the check mark
};

// Applies each value found in the control document at once; malformed values keep the window's own.
void restoreWindowSettings(const xml::Document& control, SettingsWindow& window, char decimalSeparator);

// Writes the five values into the first Window element (appending one when there is none) and saves the
// whole control document, under the control document lock. The file is replaced through a temporary file,
// so a failed save never leaves it truncated. Throws with the message for the error report.
void saveWindowSettings(engine::ControlDocument& control, const std::string& controlFileName,
                        const SettingsWindow& window);

}  // namespace app
