#include "app/WindowSettings.h"

#include "engine/ControlDocument.h"
#include "engine/IntegerText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

const char* const kWindow = "Window";
const char* const kCannotSave = "Steuerdatei kann nicht gespeichert werden";
const char* const kWriteProtected = "Steuerdatei ist schreibgeschützt";
const char* const kLocked = "Steuerdatei ist von einem anderen Programm gesperrt";

std::string failure(const char* what, const std::string& path, int error)
{
    return std::string(what) + ": \"" + path + "\": " + std::strerror(error);
}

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

// The file keeps its name until the new content is complete: written beside it, then renamed over it.
void replaceFile(const xml::Document& doc, const std::string& controlFileName)
{
    const std::string path = resolved(controlFileName);
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists) {
        // The owner's write protection holds also for a program run by root.
        if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            throw std::runtime_error(std::string(kWriteProtected) + ": \"" + controlFileName + "\"");
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            throw std::runtime_error(failure(kCannotSave, controlFileName, errno));
        const bool lockedByOther = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (lockedByOther)
            throw std::runtime_error(std::string(kLocked) + ": \"" + controlFileName + "\"");
    }
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(failure(kCannotSave, controlFileName, errno));
    ::close(fd);
    try {
        if (exists)
            ::chmod(temporary.c_str(), info.st_mode & 07777);
        doc.save(temporary);
        int sync = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        if (sync >= 0) {
            ::fsync(sync);
            ::close(sync);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error(failure(kCannotSave, controlFileName, errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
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
