#include "files/Replace.h"

#include "files/Probe.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace files {

namespace {

// The name of a new file beside its final name is the final name with this mark and a random ending, so
// that one left behind by a killed program shows whose it is, and the next run can tell it from anybody
// else's file. Where that would be longer than a name may be, the final name is cut and followed by "~"
// and a checksum of it in 16 hexadecimal digits, which still tells whose it is.
const char* const kTemporaryMark = ".dorvexer-";
constexpr std::size_t kRandomLetters = 8;
constexpr std::size_t kChecksumDigits = 16;
const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
// Entries removed and made again by others between two steps of ours: after this many rounds the name
// counts as in use.
constexpr int kClaimRounds = 8;

// The folder part of `path` with its closing slash; empty for a name in the current folder.
std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// FNV-1a: the same for the same name in every run.
std::uint64_t checksumOf(std::string_view name)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// What the names of the new files beside `path` start with, the folder not included.
std::string temporaryPrefix(const std::string& path)
{
    const std::string name = path.substr(folderOf(path).size());
    const std::string mark = kTemporaryMark;
    if (name.size() + mark.size() + kRandomLetters <= NAME_MAX)
        return name + mark;
    static const char kDigits[] = "0123456789abcdef";
    std::string checksum;
    for (std::uint64_t value = checksumOf(name); checksum.size() < kChecksumDigits; value >>= 4)
        checksum.insert(checksum.begin(), kDigits[value & 15]);
    return name.substr(0, NAME_MAX - mark.size() - kRandomLetters - kChecksumDigits - 1) + "~" + checksum + mark;
}

bool isTemporaryName(std::string_view name, std::string_view prefix)
{
    if (name.size() != prefix.size() + kRandomLetters || !name.starts_with(prefix))
        return false;
    return name.substr(prefix.size()).find_first_not_of(kLetters) == std::string_view::npos;
}

std::string randomLetters()
{
    unsigned char bytes[kRandomLetters] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Early in the boot the pool may not be ready; the name need not be secret, only rarely taken.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(::getpid()) << 32) ^
                                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&now));
        for (unsigned char& byte : bytes) {
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            byte = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::string letters;
    for (unsigned char byte : bytes)
        letters += kLetters[byte % (sizeof kLetters - 1)];
    return letters;
}

// Whether `name` still names the open file.
bool namedBy(int fd, const std::string& name)
{
    struct stat opened {};
    struct stat named {};
    return statusOf(fd, opened) && ::lstat(name.c_str(), &named) == 0 && sameFile(opened, named);
}

// A new file of the program's beside another. It is held locked for as long as `lock` (or, where that is
// empty, `file`) stays open: a run that meets it meanwhile knows it is in use.
struct Beside {
    std::string path;
    Descriptor lock;  // the descriptor the flock was taken through, when not `file`
    Descriptor file;  // opened through the name
    Descriptor& locked() { return lock ? lock : file; }
};

// Where the system can, the file is made without a name in its folder (O_TMPFILE), locked, and only then
// linked to `name`, so that no run that cleans up ever meets it unlocked. Nothing, with errno set, where
// the system cannot do this or `name` is taken (EEXIST).
std::optional<Beside> createLockedFirst(const std::string& name, mode_t mode)
{
    const std::string folder = folderOf(name);
    Descriptor unnamed = openFile(folder.empty() ? "." : folder, O_RDWR | O_TMPFILE, mode);
    if (!unnamed)
        return std::nullopt;
    (void)tryLock(unnamed.get());
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::nullopt;
    // Opened again through its name: the unnamed descriptor goes on showing the name it was made without,
    // and what watches the folder would not see the writes under the file's name.
    Descriptor file = openFile(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    struct stat made {};
    struct stat named {};
    const bool madeKnown = statusOf(unnamed.get(), made);
    if (file && madeKnown && statusOf(file.get(), named) && sameFile(made, named))
        return Beside{name, std::move(unnamed), std::move(file)};
    // Someone put another entry at the name at once: ours goes, and another name is tried.
    if (madeKnown && ::lstat(name.c_str(), &named) == 0 && sameFile(made, named))
        ::unlink(name.c_str());
    errno = EEXIST;
    return std::nullopt;
}

// A new, empty file beside `path` under a name of its own, held locked. Neither way of making it opens an
// existing entry, a link included; `mode` goes through the umask.
Beside createBeside(const std::string& path, mode_t mode, Failure failure, const std::string& shown)
{
    const std::string start = folderOf(path) + temporaryPrefix(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = start + randomLetters();
        if (std::optional<Beside> made = createLockedFirst(name, mode))
            return std::move(*made);
        if (errno == EEXIST)
            continue;
        // A file system without unnamed files (or /proc not mounted): made under its name and locked at
        // once. A run that cleans up and meets it in between takes it for left over.
        Descriptor file = openFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, mode);
        if (file) {
            (void)tryLock(file.get());
            // A run that cleaned up before the lock may have taken the name away: then another is made, and
            // nothing of ours was lost.
            if (namedBy(file.get(), name))
                return {std::move(name), Descriptor(), std::move(file)};
            continue;
        }
        if (errno != EEXIST)
            throw FileError(failure, shown, errno);
    }
    throw FileError(failure, shown, EEXIST);
}

// Takes away what programs killed while writing left beside `path`: files under this program's names for
// it that nobody holds locked. Anything else, and anything that cannot be checked, stays.
void removeLeftOvers(const std::string& path)
{
    const std::string folder = folderOf(path);
    const std::string prefix = temporaryPrefix(path);
    std::vector<std::string> found;
    if (DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (isTemporaryName(entry->d_name, prefix))
                found.push_back(folder + entry->d_name);
        }
        ::closedir(listing);
    }
    for (const std::string& name : found) {
        struct stat entry {};
        if (::lstat(name.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
            continue;
        const Descriptor stale = openFile(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat opened {};
        // Only this user's files: the program made its own under this user.
        if (!stale || !statusOf(stale.get(), opened) || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() ||
            tryLock(stale.get()) != 0)
            continue;
        // The name is checked after the lock: an owner renames or removes its file while it still holds the
        // lock, so a file that is unlocked and still named is left over.
        struct stat named {};
        if (::lstat(name.c_str(), &named) == 0 && sameFile(named, opened))
            ::unlink(name.c_str());
    }
}

// Removes a name when the scope ends, unless told to keep it.
class RemoveName {
public:
    explicit RemoveName(std::string path) : m_path(std::move(path)) {}
    ~RemoveName()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    RemoveName(const RemoveName&) = delete;
    RemoveName& operator=(const RemoveName&) = delete;
    void keep() { m_path.clear(); }

private:
    std::string m_path;
};

// The replacement takes over the existing file's owner, group and permission bits, as far as this user
// may set them: the owner only for root, the group for its members. The bits come last, since a change of
// owner clears the set-user-ID bit.
void keepOwnerAndMode(int fd, const struct stat& kept, Failure failure, const std::string& shown)
{
    struct stat now {};
    if (statusOf(fd, now) && (now.st_uid != kept.st_uid || now.st_gid != kept.st_gid)) {
        if (::fchown(fd, kept.st_uid, kept.st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), kept.st_gid);
    }
    if (::fchmod(fd, kept.st_mode & 07777) != 0)
        throw FileError(failure, shown, errno);
}

// The rename is on disk only once its folder is; a failure here loses nothing that the old name held.
void syncFolder(const std::string& path)
{
    const std::string folder = folderOf(path);
    const Descriptor handle = openFile(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
    if (handle)
        (void)::fsync(handle.get());
}

// Takes away what a task that ended abruptly left at the name. Returns when the name is free, or was taken
// again by someone else meanwhile (the caller tries once more); throws when it must stay.
void clearStale(const std::string& path, Failure cannotCreate, Failure inUse)
{
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT)
            return;
        throw FileError(cannotCreate, path, errno);
    }
    if (S_ISDIR(entry.st_mode))
        throw FileError(cannotCreate, path, EISDIR);
    if (S_ISLNK(entry.st_mode))
        throw FileError(cannotCreate, path, ELOOP);
    if (!S_ISREG(entry.st_mode))
        throw FileError(cannotCreate, path, notRegularFile);

    Descriptor stale = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat opened {};
    if (!stale) {
        if (errno == ENOENT)
            return;
        throw FileError(cannotCreate, path, errno);
    }
    if (!statusOf(stale.get(), opened))
        throw FileError(cannotCreate, path, errno);
    if (!S_ISREG(opened.st_mode))
        throw FileError(cannotCreate, path, notRegularFile);
    const int locked = tryLock(stale.get());
    // The name is checked after the lock: an owner removes its name while it still holds the lock, so a
    // file that is unlocked and still named is left over, and nobody else removes it while we hold it.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(named, opened))
        return;
    // A file with a second name is one that a run is putting in place under this name (see
    // ScratchFile::create): where a lock does not reach from one name of a file to the other, that run
    // holds none through this name yet.
    if (locked == EWOULDBLOCK || named.st_nlink > 1)
        throw FileError(inUse, path, 0);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw FileError(cannotCreate, path, errno);
}

}  // namespace

void replaceFile(const std::string& path, const std::function<void(int fd)>& write, const ReplaceTexts& texts,
                 const std::string& shownPath)
{
    const std::string& shown = shownPath.empty() ? path : shownPath;

    // Only a regular file is opened, never for more than the lock, and it stays open (and locked) until
    // the new file has taken its place, so that nobody locks it in between.
    Descriptor existing;
    std::optional<struct stat> kept;
    struct stat entry {};
    const bool named = ::lstat(path.c_str(), &entry) == 0;
    if (named && S_ISDIR(entry.st_mode))
        throw FileError(texts.cannotWrite, shown, EISDIR);  // the rename would fail, after all the work
    if (named && S_ISREG(entry.st_mode)) {
        kept = entry;
        if (texts.writeProtected && (entry.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            throw FileError(*texts.writeProtected, shown, 0);
        // Opening for writing asks the system whether this user may write the file; nothing is changed.
        existing = openFile(path, (texts.writeProtected ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK);
        if (!existing && texts.writeProtected)
            throw FileError(texts.cannotWrite, shown, errno);
        struct stat opened {};
        if (existing && statusOf(existing.get(), opened) && S_ISREG(opened.st_mode)) {
            kept = opened;
            if (tryLock(existing.get()) == EWOULDBLOCK)
                throw FileError(texts.locked, shown, 0);
        }
    }

    removeLeftOvers(path);
    // A file that replaces a private one is private from its first byte.
    Beside replacement = createBeside(path, kept ? 0600 : 0666, texts.cannotCreate, shown);
    RemoveName removeOnFailure(replacement.path);
    const int fd = replacement.file.get();
    probe("created", fd);
    write(fd);
    if (kept)
        keepOwnerAndMode(fd, *kept, texts.cannotWrite, shown);
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        throw FileError(texts.cannotWrite, shown, errno);
    probe("complete", fd);
    if (::rename(replacement.path.c_str(), path.c_str()) != 0)
        throw FileError(texts.cannotWrite, shown, errno);
    removeOnFailure.keep();
    probe("in place", fd);
    syncFolder(path);
}

ScratchFile ScratchFile::create(const std::string& path, Failure cannotCreate, Failure inUse)
{
    removeLeftOvers(path);
    // Locked from the start: only a file system without flock refuses this, and there the file stays
    // unlocked.
    Beside claim = createBeside(path, 0600, cannotCreate, path);
    RemoveName removeClaim(claim.path);  // that name goes in any case, the file may stay

    for (int round = 0; round < kClaimRounds; ++round) {
        if (::link(claim.path.c_str(), path.c_str()) == 0) {
            // Opened again through its name, so that what watches the folder sees the writes under it, and
            // locked through it as well before the claim's name goes: some file systems (FUSE) keep a lock
            // to the name it was taken through. Where the lock does reach, this one fails, as ours is held.
            Descriptor file = openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
            const int openError = errno;
            if (file)
                (void)tryLock(file.get());
            ::unlink(claim.path.c_str());
            removeClaim.keep();
            struct stat linked {};
            struct stat named {};
            const bool ours = statusOf(claim.file.get(), linked);
            if (file && ours && statusOf(file.get(), named) && sameFile(linked, named)) {
                probe("created", file.get());
                return ScratchFile(path, std::move(claim.locked()), std::move(file));
            }
            // Someone put another entry there at once, or the file cannot be opened again: ours goes.
            if (ours && ::lstat(path.c_str(), &named) == 0 && sameFile(linked, named))
                ::unlink(path.c_str());
            if (!file)
                throw FileError(cannotCreate, path, openError);
            throw FileError(inUse, path, 0);
        }
        const int error = errno;
        if (error == EEXIST) {
            clearStale(path, cannotCreate, inUse);
            continue;
        }
        if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EMLINK)
            throw FileError(cannotCreate, path, error);
        // A file system without hard links (FAT): the file is made under its name and locked at once. A
        // second program that meets it in between may take it for left over.
        Descriptor file = openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (file) {
            (void)tryLock(file.get());
            // Taken away before the lock by a run that took it for left over: made once more.
            if (!namedBy(file.get(), path))
                continue;
            probe("created", file.get());
            return ScratchFile(path, Descriptor(), std::move(file));
        }
        if (errno != EEXIST)
            throw FileError(cannotCreate, path, errno);
        clearStale(path, cannotCreate, inUse);
    }
    throw FileError(inUse, path, 0);
}

ScratchFile::~ScratchFile()
{
    if (!m_file)
        return;
    // Only this file's own name goes, and while the lock is still held (see clearStale).
    struct stat mine {};
    struct stat named {};
    if (statusOf(m_file.get(), mine) && ::lstat(m_path.c_str(), &named) == 0 && sameFile(mine, named))
        ::unlink(m_path.c_str());
}

}  // namespace files
