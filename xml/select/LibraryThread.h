// libxml2's per-thread set-up, the same for every thread of the program. Private to xml/.
#pragma once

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

}  // namespace xml::select
