// What the program says when one of its files fails it: every German file message is here.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace files {

// Which file could not be used for what; each has one text (FileError.cpp).
enum class Failure {
    ReadFile,               // "Datei kann nicht gelesen werden": a target or the control file
    WriteFile,              // "Datei kann nicht geschrieben werden"
    FileLocked,             // "Datei ist von einem anderen Programm gesperrt"
    CreateIntermediate,     // "Zwischendatei kann nicht erstellt werden"
    ReadIntermediate,       // "Zwischendatei kann nicht gelesen werden"
    IntermediateInUse,      // "Zwischendatei wird von einem anderen Programm benutzt"
    CreateOutput,           // "Ausgabedatei kann nicht erstellt werden"
    WriteOutput,            // "Ausgabedatei kann nicht geschrieben werden"
    OutputLocked,           // "Ausgabedatei ist von einem anderen Programm gesperrt"
    SaveControl,            // "Steuerdatei kann nicht gespeichert werden"
    ControlLocked,          // "Steuerdatei ist von einem anderen Programm gesperrt"
    ControlWriteProtected,  // "Steuerdatei ist schreibgeschützt"
    CreateLog,              // the log's own layout: "Datei "<path>" kann nicht erstellt werden. <reason>"
    OpenLog,                // "Datei <path> kann nicht geöffnet werden. <reason>"
    WriteLog,               // "Datei <path> kann nicht geschrieben werden. <reason>"
};

// An error number of the layer's own: the entry is a FIFO, a device or a socket, where only a regular
// file will do.
inline constexpr int notRegularFile = -1;
// ... and: a file read back is not what was written to it (its length, or a zero byte that the writer
// never writes).
inline constexpr int readBackDiffers = -2;

// The reason for an error number as the user reads it: German for the errors a file commonly meets,
// otherwise the system's text. Safe on any thread. No white space or full stop at its end.
std::string reasonText(int error);

// The whole message: the failure's text, the path in quotes (left out when empty) and the reason (left out
// when `error` is 0). "Ausgabedatei kann nicht geschrieben werden: "/daten/k.xml_dorvexed.xml": Datei zu
// groß"
std::string failureText(Failure failure, std::string_view path, int error);

// A file failure; what() is the message shown after "Fehler: " (the log's alone).
class FileError : public std::runtime_error {
public:
    FileError(Failure failure, std::string_view path, int error);
    Failure failure() const noexcept { return m_failure; }
    int error() const noexcept { return m_error; }

private:
    Failure m_failure;
    int m_error;
};

}  // namespace files
