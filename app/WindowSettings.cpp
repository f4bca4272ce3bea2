#include "app/WindowSettings.h"

#include "engine/ControlDocument.h"
#include "engine/IntegerText.h"

#include "files/Replace.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace app {

namespace {

const char* const kWindow = "Window";

const files::ReplaceTexts kControlTexts{files::Failure::SaveControl, files::Failure::SaveControl,
                                        files::Failure::ControlLocked, files::Failure::ControlWriteProtected};

void restoreInteger(const xml::Document& control, const char* expression, int current,
                    const std::function<void(int)>& apply, int minimum = INT_MIN)
{
    if (std::optional<xml::Node> found = control.selectOne(expression))
        apply(std::max(engine::readIntegerText(found->value(), current), minimum));
}

// The real file behind a link is replaced, not the link.
std::string resolved(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string result(real);
    std::free(real);
    return result;
}

// The file keeps its name until the new content is complete: written beside it, then renamed over it. The
// owner's write protection holds also for a program run by root.
void replaceFile(const xml::Document& doc, const std::string& controlFileName)
{
    const std::string path = resolved(controlFileName);
    files::replaceFile(path, [&](int fd) { doc.writeTo(fd, controlFileName); }, kControlTexts, controlFileName);
}

}  // namespace

void restoreWindowSettings(const xml::Document& control, SettingsWindow& window, char decimalSeparator)
{
    restoreInteger(control, "//Window/@x", window.outerLeft(), [&](int v) { window.setOuterLeft(v); });
    restoreInteger(control, "//Window/@y", window.outerTop(), [&](int v) { window.setOuterTop(v); });
    restoreInteger(control, "//Window/@width", window.outerWidth(), [&](int v) { window.setOuterWidth(v); },
                   kMinimumOuterWidth);
    restoreInteger(control, "//Window/@height", window.outerHeight(), [&](int v) { window.setOuterHeight(v); },
                   kMinimumOuterHeight);
    if (std::optional<xml::Node> found = control.selectOne("//Window/@transparent"))
        window.setTransparentChecked(
            engine::readBooleanText(found->value(), window.transparentChecked(), decimalSeparator));
    window.applyTransparency();
}

void saveWindowSettings(engine::ControlDocument& control, const std::string& controlFileName,
                        const SettingsWindow& window)
{
    std::lock_guard guard(control.lock);  // released before the caller reports an error
    xml::Document& doc = *control.doc;
    if (!doc.selectOne("//Window")) {
        std::optional<xml::Node> root = doc.documentElement();
        if (!root)
            throw std::runtime_error("Steuerdatei hat kein Wurzelelement");
        root->appendElement(kWindow);  // no white space around it
    }
    xml::Node element = *doc.selectOne("//Window");
    element.setAttribute("x", std::to_string(window.outerLeft()));
    element.setAttribute("y", std::to_string(window.outerTop()));
    element.setAttribute("width", std::to_string(window.outerWidth()));
    element.setAttribute("height", std::to_string(window.outerHeight()));
    element.setAttribute("transparent", window.transparentChecked() ? "-1" : "0");
    replaceFile(doc, controlFileName);
}

}  // namespace app
