// Carries the worker's calls over to the window thread and lets the worker wait for each.
#pragma once

#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace app {

// Shared by the window and its workers. Once the window cuts it off (it is closing), every call is a
// no-op and a worker waiting for a call is released at once, so the window never waits on a worker that
// waits on the window.
class WindowHandOver : public std::enable_shared_from_this<WindowHandOver> {
public:
    explicit WindowHandOver(QObject* window) : m_window(window) {}

    // On a worker thread: carries out `call` on the window thread and returns when it is done.
    // Modal boxes of the window keep these calls going: they run in any event loop of the window thread.
    void runAndWait(std::function<void()> call);
    // On the window thread: no call reaches the window from now on.
    void cutOff();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    QObject* m_window;
};

}  // namespace app
