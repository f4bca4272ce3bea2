// A test's view of the program's file steps. The program itself never sets a probe, so each step costs
// one load of a null pointer; a test build of the program sets one that can stop the process at a chosen
// step, so that a test can kill it there for certain.
#pragma once

namespace files {

// Called with the step's name and the descriptor of the file it concerns:
//   "created"  a file of the program's was just made (the intermediate, a replacement beside its file);
//   "written"  a piece of a file was just written;
//   "complete" a replacement is written and synced, not yet in place;
//   "in place" a replacement was just renamed into place.
using Probe = void (*)(const char* step, int fd);

void setProbe(Probe probe) noexcept;
void probe(const char* step, int fd) noexcept;

}  // namespace files
