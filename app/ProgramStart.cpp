#include "app/ProgramStart.h"

#include <malloc.h>
#include <signal.h>

namespace app {

namespace {

// Set once at the start, before any worker thread exists.
void (*freedMemoryReturn)() = [] { malloc_trim(0); };

}  // namespace

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void returnFreedMemory() { freedMemoryReturn(); }

void setFreedMemoryReturn(void (*how)()) { freedMemoryReturn = how; }

}  // namespace app
