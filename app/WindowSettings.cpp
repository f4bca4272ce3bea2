#include "app/WindowSettings.h"

#include "engine/ControlDocument.h"
#include "engine/IntegerText.h"

#include "files/Descriptor.h"
#include "files/Replace.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace app {

namespace {

const char* const kWindow = "Window";
const char* const kNoRootElement = "Steuerdatei hat kein Wurzelelement";

const files::ReplaceTexts kControlTexts{files::Failure::SaveControl, files::Failure::SaveControl,
                                        files::Failure::ControlLocked, files::Failure::ControlWriteProtected};

std::optional<int> storedInteger(const xml::Document& control, const char* expression, int current)
{
    if (std::optional<xml::Node> found = control.selectOne(expression))
        return engine::readIntegerText(found->value(), current);
    return std::nullopt;
}

// A size the control document holds as a number, at least `minimum`. A malformed one is none: the window
// keeps its size as it stands, which before the window manager has framed it is the laid-out client area in a
// frame still unknown, not a number of outer pixels.
std::optional<int> storedSize(const xml::Document& control, const char* expression, int minimum)
{
    const std::optional<int> read = storedInteger(control, expression, 0);
    // A number gives itself whatever the fallback; a malformed text gives the fallback.
    if (!read || *read != storedInteger(control, expression, 1))
        return std::nullopt;
    return std::max(*read, minimum);
}

// The file keeps its name until the new content is complete: written beside it, then renamed over it. The
// owner's write protection holds also for a program run by root.
void replaceFile(const xml::Document& doc, const std::string& controlFileName)
{
    const std::string path = files::realPath(controlFileName);  // the real file behind a link is replaced
    files::replaceFile(
        path, [&](int fd) { doc.writeTo(fd, controlFileName); }, kControlTexts, controlFileName);
}

}  // namespace

StoredWindowSettings restoreWindowSettings(const xml::Document& control, const WindowSettings& current,
                                           char decimalSeparator)
{
    StoredWindowSettings stored;
    stored.left = storedInteger(control, "//Window/@x", current.left);
    stored.top = storedInteger(control, "//Window/@y", current.top);
    stored.width = storedSize(control, "//Window/@width", kMinimumOuterWidth);
    stored.height = storedSize(control, "//Window/@height", kMinimumOuterHeight);
    if (std::optional<xml::Node> found = control.selectOne("//Window/@transparent"))
        stored.transparent = engine::readBooleanText(found->value(), current.transparent, decimalSeparator);
    return stored;
}

void saveWindowSettings(engine::ControlDocument& control, const std::string& controlFileName,
                        const WindowSettings& settings)
{
    std::lock_guard guard(control.lock);  // released before the caller reports an error
    xml::Document& doc = *control.doc;
    if (!doc.selectOne("//Window")) {
        std::optional<xml::Node> root = doc.documentElement();
        if (!root)
            throw std::runtime_error(kNoRootElement);
        root->appendElement(kWindow);  // no white space around it
    }
    xml::Node element = *doc.selectOne("//Window");
    element.setAttribute("x", std::to_string(settings.left));
    element.setAttribute("y", std::to_string(settings.top));
    element.setAttribute("width", std::to_string(settings.width));
    element.setAttribute("height", std::to_string(settings.height));
    element.setAttribute("transparent", settings.transparent ? "-1" : "0");
    replaceFile(doc, controlFileName);
}

}  // namespace app
