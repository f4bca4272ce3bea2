/*
 * Runs two pieces of work at the same time: onBothCores() finds the calling thread's OtherCore,
 * whose run() hands the second piece to a worker thread through m_work and does the first itself.
 * The worker is made by the first run() that needs it and sleeps in loop() between pieces. m_mutex
 * guards m_work, m_done, m_failure and m_stop, which both threads use.
 */
#include "xml/select/OtherCore.h"

#include <libxml/globals.h>
#include <libxml/xmlerror.h>

#include <system_error>
#include <utility>

namespace xml::select {

namespace {

thread_local OtherCore* t_current = nullptr;
thread_local bool t_oneCore = false;

void silentGeneric(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}

}  // namespace

void LibraryThread::begin()
{
    xmlSetGenericErrorFunc(nullptr, silentGeneric);
    xmlSetStructuredErrorFunc(nullptr, silentStructured);
}

void LibraryThread::end()
{
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

OtherCore::OtherCore() = default;

OtherCore::~OtherCore()
{
    {
        // Set under the mutex, or the worker could test the flag, miss the change and sleep
        // through the notification, leaving join() waiting forever.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

// Keeps the previous core so that a nested Use gives it back; they must end in reverse order, on
// the thread that made them.
OtherCore::Use::Use(OtherCore& core) : m_before(t_current) { t_current = &core; }
OtherCore::Use::~Use() { t_current = m_before; }
OtherCore* OtherCore::current() { return t_current; }

bool OtherCore::start()
{
    if (m_thread.joinable())
        return true;
    // An unknown core count is reported as 0 and also means no thread; a failed creation is not
    // tried again.
    if (m_failed || std::thread::hardware_concurrency() < 2)
        return false;
    try {
        m_thread = std::thread(&OtherCore::loop, this);
    } catch (const std::system_error&) {
        m_failed = true;
        return false;
    }
    return true;
}

void OtherCore::loop()
{
    const LibraryThread setUp;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_work != nullptr || m_stop; });
        if (m_stop)
            return;
        const std::function<void()>* work = m_work;
        // Released so that run() can take the mutex while the work goes on; the pointer stays good
        // because run() waits for m_done.
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*work)();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        m_work = nullptr;
        m_failure = failure;
        m_done = true;
        m_finished.notify_one();
    }
}

void OtherCore::run(const std::function<void()>& first, const std::function<void()>& second)
{
    // Only the owner's thread hands work over (one thread at a time per document); the other thread, in
    // its half, has no OtherCore of its own and runs whatever it splits itself.
    if (m_busy || !start()) {
        first();
        second();
        return;
    }
    m_busy = true;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_work = &second;
        // Still true from the run before: left so, the wait below would return with the second
        // piece unfinished.
        m_done = false;
        m_failure = nullptr;
    }
    m_wake.notify_one();
    std::exception_ptr firstFailure;
    try {
        first();
    } catch (...) {
        firstFailure = std::current_exception();
    }
    // The second piece works on the caller's data: it must end before anything returns.
    std::exception_ptr secondFailure;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_finished.wait(lock, [this] { return m_done; });
        secondFailure = m_failure;
    }
    m_busy = false;
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    if (secondFailure)
        std::rethrow_exception(secondFailure);
}

// The old setting is returned so that the caller can put it back afterwards.
bool keepToOneCore(bool keep) { return std::exchange(t_oneCore, keep); }

void onBothCores(const std::function<void()>& first, const std::function<void()>& second)
{
    if (OtherCore* core = OtherCore::current(); core && !t_oneCore) {
        core->run(first, second);
        return;
    }
    first();
    second();
}

}  // namespace xml::select
