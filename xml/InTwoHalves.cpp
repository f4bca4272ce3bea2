#include "xml/InTwoHalves.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace xml {
namespace {

// The thread on the other core: waits for one piece of work at a time.
class OtherCore {
public:
    // None on a single core, or when no thread can be made.
    static OtherCore* get()
    {
        // Made on first use and never destroyed: the thread may still be waiting when the process ends.
        static OtherCore* const core = make();
        return core;
    }

    // The caller that holds this runs its second piece here; others run theirs themselves.
    std::mutex& turn() { return m_turn; }

    void start(const std::function<void()>& work)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_work = &work;
            m_done = false;
            m_failure = nullptr;
        }
        m_wake.notify_one();
    }

    std::exception_ptr wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_finished.wait(lock, [this] { return m_done; });
        return m_failure;
    }

private:
    static OtherCore* make()
    {
        if (std::thread::hardware_concurrency() < 2)
            return nullptr;
        auto* core = new OtherCore;
        try {
            std::thread(&OtherCore::loop, core).detach();
        } catch (const std::system_error&) {
            delete core;
            return nullptr;
        }
        return core;
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_work != nullptr; });
            const std::function<void()>* work = m_work;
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

    std::mutex m_turn;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    const std::function<void()>* m_work = nullptr;
    bool m_done = false;
    std::exception_ptr m_failure;
};

}  // namespace

void onBothCores(const std::function<void()>& first, const std::function<void()>& second)
{
    OtherCore* const core = OtherCore::get();
    std::unique_lock<std::mutex> turn;
    if (core)
        turn = std::unique_lock<std::mutex>(core->turn(), std::try_to_lock);
    if (!turn.owns_lock()) {
        first();
        second();
        return;
    }
    core->start(second);
    std::exception_ptr firstFailure;
    try {
        first();
    } catch (...) {
        firstFailure = std::current_exception();
    }
    // The second piece works on the caller's data: it must end before anything returns.
    const std::exception_ptr secondFailure = core->wait();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    if (secondFailure)
        std::rethrow_exception(secondFailure);
}

}  // namespace xml
