// Work on many nodes at once on the machine's two cores. Testing a node costs a few cache misses, and a
// core mostly waits for memory: two of them wait for twice as many misses at a time. Internal to xml/.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>

namespace xml {

// Below this many items a thread costs more than it saves.
inline constexpr std::size_t kHalvesFrom = 8192;

// Calls work(begin, end, half) for [0, count): from `from` items on in two halves at the same time, the
// second (half 1) on a thread of its own. The work only reads the document and writes what belongs to its
// half.
template <typename Work>
void inTwoHalves(std::size_t count, const Work& work, std::size_t from = kHalvesFrom)
{
    static const bool twoCores = std::thread::hardware_concurrency() > 1;
    if (count < from || count < 2 || !twoCores) {
        work(std::size_t{0}, count, 0);
        return;
    }
    const std::size_t middle = count / 2;
    std::exception_ptr failed;
    std::thread second([&] {
        try {
            work(middle, count, 1);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    try {
        work(std::size_t{0}, middle, 0);
    } catch (...) {
        second.join();
        throw;
    }
    second.join();
    if (failed)
        std::rethrow_exception(failed);
}

}  // namespace xml
