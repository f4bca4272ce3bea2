#include "app/WindowHandOver.h"

#include <QMetaObject>

namespace app {

void WindowHandOver::runAndWait(std::function<void()> call)
{
    auto done = std::make_shared<bool>(false);
    std::unique_lock lock(m_mutex);
    if (!m_open)
        return;
    // Posted under the mutex: cutOff cannot slip in between and let the window go while this is posted.
    // A posted call whose window is destroyed is dropped by Qt.
    QMetaObject::invokeMethod(
        m_window,
        [self = shared_from_this(), done, call = std::move(call)] {
            std::unique_lock lock(self->m_mutex);
            const bool open = self->m_open;
            lock.unlock();  // the call may close the window, which cuts off and needs the mutex
            if (open)
                call();
            lock.lock();
            *done = true;
            self->m_changed.notify_all();
        },
        Qt::QueuedConnection);
    m_changed.wait(lock, [&] { return *done || !m_open; });
}

void WindowHandOver::cutOff()
{
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_changed.notify_all();
}

}  // namespace app
