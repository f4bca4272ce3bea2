#pragma once

#include <malloc.h>
#ifdef DORVEXER_MIMALLOC
#include <mimalloc.h>
#endif

namespace app {

// Gives the memory a run has freed back to the system: a window left open after a run on a large target
// would otherwise keep the run's peak, ten times the target's size. Called on the worker thread at its end.
void returnFreedMemory();
// How returnFreedMemory does it; glibc's malloc_trim unless setUpAllocator says otherwise.
void setFreedMemoryReturn(void (*how)());

// The first thing the program does, before any allocation of its own. A large target is millions of small
// allocations on the worker thread, and every rule walks them all. Inline: whether the program runs on
// mimalloc is decided by the target that links it.
inline void setUpAllocator()
{
#ifdef DORVEXER_MIMALLOC
    // mimalloc lays the nodes out densely, and on 2 MiB pages (transparent huge pages, where the system
    // offers them) the load pays a fraction of the page faults and the walks a fraction of the TLB misses:
    // a 100 MiB run takes about half the time it takes on glibc's malloc.
    mi_option_set(mi_option_large_os_pages, 1);
    setFreedMemoryReturn([] { mi_collect(true); });
#else
    // In a thread arena of its own glibc grows the heap a page at a time, which takes longer than the
    // parse itself.
    mallopt(M_ARENA_MAX, 1);
#endif
}

// A file-size limit (ulimit -f) would end the program with SIGXFSZ in the middle of a write, leaving its
// files and the status behind. Ignored, the write fails with EFBIG instead and the run ends with its error
// like on a full disk. Called first thing, before any file is written.
void ignoreFileSizeSignal();

}  // namespace app
