// Work on many nodes at once on the machine's two cores. Testing a node costs a few cache misses, and a
// core mostly waits for memory: two of them wait for twice as many misses at a time. And libxml2's
// per-thread set-up, the same for every thread of the program, the other core's included. Private to xml/.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace xml::select {

// While the object lives, libxml2 reports nothing on stderr on this thread: the program reports failures
// itself.
class LibraryThread {
public:
    LibraryThread() { begin(); }
    ~LibraryThread() { end(); }
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    // The same for a thread whose set-up is not one object's lifetime (xml::ThreadSetup).
    static void begin();
    static void end();
};

// Below this many items handing work to the other core costs more than it saves.
inline constexpr std::size_t kHalvesFrom = 8192;

// The thread on the other core, owned: made by the first piece of work handed to it, set up for libxml2 as
// every thread of the program, and joined when its owner ends. A thread made per call would cost more than
// its start: every new thread gets fresh memory from the allocator, which the kernel clears before first
// use, and with 2 MiB pages that is megabytes per thread.
class OtherCore {
public:
    OtherCore();
    ~OtherCore();  // waits for the thread to end
    OtherCore(const OtherCore&) = delete;
    OtherCore& operator=(const OtherCore&) = delete;

    // Runs `first` on the calling thread while `second` runs on the other one, and returns when both are
    // done; an exception from either is thrown here after both ended (the first one's first). Both run on
    // the caller, one after the other, on a single core, when no thread can be made, and when called again
    // from either half while the two run.
    void run(const std::function<void()>& first, const std::function<void()>& second);

    // Makes this the other core for inTwoHalves on the calling thread while the object lives.
    class Use {
    public:
        explicit Use(OtherCore& core);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        OtherCore* m_before;
    };
    // The other core the calling thread uses; none outside a Use.
    static OtherCore* current();

private:
    bool start();
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    const std::function<void()>* m_work = nullptr;
    bool m_done = false;
    bool m_stop = false;
    bool m_busy = false;    // a run is in progress: a call from either half runs both halves itself
    bool m_failed = false;  // no thread could be made
    std::exception_ptr m_failure;
    std::thread m_thread;
};

// Whether work on the calling thread keeps to its own core from now on (the other one has work of its
// own); gives the setting before.
bool keepToOneCore(bool keep);

// Runs `first` and `second` on both cores through the calling thread's OtherCore, or one after the other
// where it has none or keeps to one core.
void onBothCores(const std::function<void()>& first, const std::function<void()>& second);

// Calls work(begin, end, half) for [0, count): from `from` items on in two halves at the same time, the
// second (half 1) on the other core. The work only reads the document and writes what belongs to its
// half.
template <typename Work>
void inTwoHalves(std::size_t count, const Work& work, std::size_t from = kHalvesFrom)
{
    if (count < from || count < 2) {
        work(std::size_t{0}, count, 0);
        return;
    }
    const std::size_t middle = count / 2;
    onBothCores([&] { work(std::size_t{0}, middle, 0); }, [&] { work(middle, count, 1); });
}

}  // namespace xml::select
