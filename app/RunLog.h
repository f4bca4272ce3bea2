#pragma once

#include <string>

namespace app {

// The program's log file: derivedFileName(programPath, ".log"), except when that would be the program file
// itself (as for "/opt/a.log/dorvexer.log"); then programPath + ".log".
std::string logFileName(const std::string& programPath);

// Appends one entry to the log: caption, "\r\n", status text, "\r\n\r\n", as raw bytes at the end of the
// file. The file is created when missing; its earlier content is never read or changed. While the entry is
// written the file holds an exclusive advisory lock; a lock held by another process of this program is waited
// for, a few seconds at most, one held by anybody else makes the call fail at once.
// Only a regular file is written: a link, FIFO or device at the name fails the call, which never waits.
// Throws std::runtime_error with the German message for the user when the log can be neither created nor
// opened, or when the entry cannot be written in full: then the log is cut back to what it held before, and
// a log this call created is removed again.
void appendLogEntry(const std::string& logPath, const std::string& caption, const std::string& statusText);

}  // namespace app
