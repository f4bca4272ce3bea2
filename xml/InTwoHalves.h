// Work on many nodes at once on the machine's two cores. Testing a node costs a few cache misses, and a
// core mostly waits for memory: two of them wait for twice as many misses at a time. Internal to xml/.
#pragma once

#include <cstddef>
#include <functional>

namespace xml {

// Below this many items handing work to the other core costs more than it saves.
inline constexpr std::size_t kHalvesFrom = 8192;

// Runs `first` on the calling thread while `second` runs on the other core's thread, and returns when both
// are done; an exception from either is thrown here after both ended (the first one's first). Both run on
// the caller, one after the other, on a single core or while another caller has the other core.
//
// The other core's thread is made once and kept: a thread made per call costs more than its start.
// Every new thread gets fresh memory from the allocator, which the kernel clears before first use, and
// with 2 MiB pages that is megabytes per thread.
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

}  // namespace xml
