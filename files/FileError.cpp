/*
 * Builds the German message for a file failure from three parts: the failure's fixed text, the
 * path and the reason for the error number. The FileError constructor passes its arguments to
 * failureText, which gets the reason from reasonText and either appends the parts after colons or,
 * for the log's failures, fills them into a pattern. reasonText looks in the German table first
 * and falls back on the system's text. All texts are put together in local strings, with no shared
 * state.
 */
#include "files/FileError.h"

#include <cerrno>
#include <cstring>

namespace files {

namespace {

const char* const kReadFile = "Datei kann nicht gelesen werden";
const char* const kWriteFile = "Datei kann nicht geschrieben werden";
const char* const kFileLocked = "Datei ist von einem anderen Programm gesperrt";
const char* const kCreateIntermediate = "Zwischendatei kann nicht erstellt werden";
const char* const kReadIntermediate = "Zwischendatei kann nicht gelesen werden";
const char* const kIntermediateInUse = "Zwischendatei wird von einem anderen Programm benutzt";
const char* const kCreateOutput = "Ausgabedatei kann nicht erstellt werden";
const char* const kWriteOutput = "Ausgabedatei kann nicht geschrieben werden";
const char* const kOutputLocked = "Ausgabedatei ist von einem anderen Programm gesperrt";
const char* const kSaveControl = "Steuerdatei kann nicht gespeichert werden";
const char* const kControlLocked = "Steuerdatei ist von einem anderen Programm gesperrt";
const char* const kControlWriteProtected = "Steuerdatei ist schreibgeschützt";
// The log's texts; %1 is the log's path, %2 the reason.
const char* const kCreateLog = "Datei \"%1\" kann nicht erstellt werden. %2";
const char* const kOpenLog = "Datei %1 kann nicht geöffnet werden. %2";
const char* const kWriteLog = "Datei %1 kann nicht geschrieben werden. %2";

const char* const kNotRegularFile = "Keine gewöhnliche Datei";
const char* const kReadBackDiffers = "Gelesen wird nicht, was geschrieben wurde";

const char* textOf(Failure failure)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a Failure added without a text. The return after the switch serves only values outside
    // the enumeration.
    switch (failure) {
    case Failure::ReadFile: return kReadFile;
    case Failure::WriteFile: return kWriteFile;
    case Failure::FileLocked: return kFileLocked;
    case Failure::CreateIntermediate: return kCreateIntermediate;
    case Failure::ReadIntermediate: return kReadIntermediate;
    case Failure::IntermediateInUse: return kIntermediateInUse;
    case Failure::CreateOutput: return kCreateOutput;
    case Failure::WriteOutput: return kWriteOutput;
    case Failure::OutputLocked: return kOutputLocked;
    case Failure::SaveControl: return kSaveControl;
    case Failure::ControlLocked: return kControlLocked;
    case Failure::ControlWriteProtected: return kControlWriteProtected;
    case Failure::CreateLog: return kCreateLog;
    case Failure::OpenLog: return kOpenLog;
    case Failure::WriteLog: return kWriteLog;
    }
    return kWriteFile;
}

// German texts for what a file commonly meets; each a phrase that can stand after a colon or a full stop.
const char* germanReason(int error)
{
    // The layer's own numbers are negative and so cannot collide with errno values, which are
    // positive. A number that is not listed gives nullptr, which sends reasonText to the system's
    // text.
    switch (error) {
    case notRegularFile: return kNotRegularFile;
    case readBackDiffers: return kReadBackDiffers;
    case ENOENT: return "Datei oder Ordner nicht gefunden";
    case EACCES: return "Zugriff verweigert";
    case EPERM: return "Vorgang nicht erlaubt";
    case EISDIR: return "Ist ein Ordner";
    case ENOTDIR: return "Ein Teil des Pfades ist kein Ordner";
    case ENOTEMPTY: return "Ordner ist nicht leer";
    case ENOSPC: return "Kein Platz mehr auf dem Datenträger";
    case EDQUOT: return "Speicherkontingent überschritten";
    case EFBIG: return "Datei zu groß";
    case ENAMETOOLONG: return "Dateiname zu lang";
    case EROFS: return "Dateisystem ist schreibgeschützt";
    // On Linux EAGAIN has the same value, so it gets this text too, and a case of its own would
    // not compile.
    case EWOULDBLOCK: return "Datei wird von einem anderen Programm benutzt";
    case EEXIST: return "Datei existiert bereits";
    case ELOOP: return "Symbolische Verknüpfung wird nicht verfolgt";
    case ENXIO: return "Gerät oder Adresse nicht vorhanden";
    case EIO: return "Ein-/Ausgabefehler";
    // EMFILE is the limit of the process, ENFILE that of the whole system; the user reads the same
    // text for both.
    case EMFILE:
    case ENFILE: return "Zu viele offene Dateien";
    case ENOMEM: return "Speicher reicht nicht aus";
    case EBUSY: return "Gerät oder Ressource belegt";
    case ETXTBSY: return "Programmdatei wird gerade ausgeführt";
    // What a file system through FUSE or over the network may answer to a call it does not offer.
    case ENOSYS: return "Funktion wird vom System nicht unterstützt";
    case EOPNOTSUPP: return "Vorgang wird vom Dateisystem nicht unterstützt";
    case EINVAL: return "Ungültiges Argument";
    case ESTALE: return "Datei auf dem Netzlaufwerk nicht mehr gültig";
    case ETIMEDOUT: return "Zeitüberschreitung";
    default: return nullptr;
    }
}

// The GNU strerror_r hands back a pointer (to `buffer` or to a static text); it never touches a shared
// buffer, unlike strerror.
[[maybe_unused]] const char* systemText(char* result, const char*) { return result; }
// Overload resolution on the return type of strerror_r picks the matching helper: the POSIX form
// returns an int and fills the buffer, the GNU form returns the text's pointer. Only one of the
// two is used in a build, hence maybe_unused. A failed POSIX call gives an empty text, which
// reasonText replaces with the number.
[[maybe_unused]] const char* systemText(int result, const char* buffer) { return result == 0 ? buffer : ""; }

// Replaces %1 and %2 in a single pass over the pattern. Inserted text is not scanned again, so a
// path such as "/a%2.log" keeps its "%2". A percent sign followed by anything else, or at the end,
// is copied as it is.
std::string fillIn(std::string_view pattern, std::string_view path, std::string_view reason)
{
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == '1' || pattern[i + 1] == '2')) {
            text.append(pattern[i + 1] == '1' ? path : reason);
            // Steps over the digit; the loop's own increment then leaves the placeholder behind.
            ++i;
        } else {
            text.push_back(pattern[i]);
        }
    }
    return text;
}

}  // namespace

std::string reasonText(int error)
{
    // The German texts are returned as they stand, without the trimming below, so a new one must
    // not end in a full stop or white space.
    if (const char* german = germanReason(error))
        return german;
    char buffer[256] = {};
    std::string reason = systemText(strerror_r(error, buffer, sizeof buffer), buffer);
    // Some systems end the text with a full stop; it stands inside a sentence here.
    const auto end = reason.find_last_not_of(" \t\r\n\f\v.");
    // npos means that the text holds nothing but white space and full stops, or is empty; it is
    // then erased completely and the number takes its place, for example "Fehler 200".
    reason.erase(end == std::string::npos ? 0 : end + 1);
    if (reason.empty())
        reason = "Fehler " + std::to_string(error);
    return reason;
}

std::string failureText(Failure failure, std::string_view path, int error)
{
    const std::string reason = error != 0 ? reasonText(error) : std::string();
    // The log's patterns have their own places for path and reason, so they must not reach the
    // appending below, which would leave %1 and %2 in the message.
    if (failure == Failure::CreateLog || failure == Failure::OpenLog || failure == Failure::WriteLog)
        return fillIn(textOf(failure), path, reason);
    std::string text = textOf(failure);
    // Each part brings its own colon, so a missing one leaves no stray punctuation: ReadFile with
    // an empty path and EIO gives "Datei kann nicht gelesen werden: Ein-/Ausgabefehler".
    if (!path.empty())
        text.append(": \"").append(path).append("\"");
    if (!reason.empty())
        text.append(": ").append(reason);
    return text;
}

// The message is complete before the constructor returns and runtime_error keeps its own copy, so
// the characters behind `path` need not outlive the call. The failure and the number are kept
// beside it, so a handler can tell cases apart without parsing the text.
FileError::FileError(Failure failure, std::string_view path, int error)
    : std::runtime_error(failureText(failure, path, error)), m_failure(failure), m_error(error)
{
}

}  // namespace files
