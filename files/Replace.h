// The two ways the program puts a file of its own beside another: a replacement that takes an existing
// file's place at once, and a scratch file made fresh under a fixed name. Neither ever opens an existing
// entry for writing, so no link, FIFO or device at a name is written through or waited on.
#pragma once

#include "files/Descriptor.h"
#include "files/FileError.h"

#include <functional>
#include <optional>
#include <string>

namespace files {

// The messages of one kind of replacement.
struct ReplaceTexts {
    Failure cannotCreate;  // the new file cannot be made beside the old one
    Failure cannotWrite;   // ... cannot be written, synced or put in place
    Failure locked;        // another program holds a flock on the existing file
    // When set, the existing file must be writable by this user: one without any write permission bit
    // fails with this (root included), one this user may not open for writing with `cannotWrite`.
    std::optional<Failure> writeProtected;
};

// Puts a new version of the file at `path` in place, so that the name holds either the complete old or the
// complete new content, whenever the program stops:
// - `write` fills the new file through its descriptor; it is made fresh beside `path`, never through an
//   existing entry, under `path` with ".dorvexer-" and eight random letters (where that would be too long,
//   the name cut, "~" and 16 hexadecimal digits of a checksum of the whole name before ".dorvexer-", so
//   that a final name of any allowed length works and the name still says whose it is), and is held
//   locked (flock) until it has taken its place or is removed;
// - new files of that name that an earlier program left beside `path` (killed while writing), that belong
//   to this user and that nobody holds locked are removed first;
// - an existing regular file keeps its permission bits, and its owner and group where the user may set
//   them; a new file follows the umask;
// - a flock held by another program on the existing file fails the call before anything is written, and
//   the existing file stays locked by the call until the new one has taken its place;
// - the new file is synced, then renamed over `path`. A link, FIFO or other entry at `path` is replaced as
//   an entry; what it points to is never touched. A folder there fails before anything is written.
// On any failure the new file is removed and `path` is left as it was. Messages name `shownPath` (`path`
// when empty). Exceptions from `write` pass through.
void replaceFile(const std::string& path, const std::function<void(int fd)>& write, const ReplaceTexts& texts,
                 const std::string& shownPath = {});

// A file the program makes fresh under a fixed name for the time of one task, then removes: while it exists
// it holds an exclusive flock, so that a second program (or a second run) that meets it knows it is in use.
// - An entry left at the name is taken away only when it is a regular file nobody holds locked; a locked
//   one fails with `inUse`, a link, folder, FIFO or device with `cannotCreate`.
// - The file is never seen unlocked under its name: it is made and locked under a name of its own, then
//   linked to its name, locked through that name too, and only then loses its own name. A file at the name
//   that still has a second name counts as in use. A name of its own that a killed program left is removed
//   by the next create.
// Permissions 0600: it holds the document, and nobody else needs it.
class ScratchFile {
public:
    static ScratchFile create(const std::string& path, Failure cannotCreate, Failure inUse);
    ScratchFile(ScratchFile&& other) noexcept = default;
    ScratchFile& operator=(ScratchFile&&) = delete;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    // Removes the name (when it still names this file), then lets go of the lock.
    ~ScratchFile();

    int fd() const noexcept { return m_file.get(); }
    const std::string& path() const noexcept { return m_path; }

private:
    ScratchFile(std::string path, Descriptor lock, Descriptor file)
        : m_path(std::move(path)), m_lock(std::move(lock)), m_file(std::move(file))
    {
    }
    std::string m_path;
    Descriptor m_lock;  // the descriptor the flock was taken through
    Descriptor m_file;  // opened through the name
};

}  // namespace files
