#include "files/Replace.h"

#include "files/Probe.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace files {

namespace {

// The name of a new file beside its final name is the final name with a random ending, so that one left
// behind by a killed program shows whose it is. Where that would be longer than a name may be, it is this
// short hidden name with a random ending instead.
const char* const kShortPrefix = ".dorvexer-";
constexpr std::size_t kRandomLetters = 8;
// Entries removed and made again by others between two steps of ours: after this many rounds the name
// counts as in use.
constexpr int kClaimRounds = 8;

// The folder part of `path` with its closing slash; empty for a name in the current folder.
std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string randomLetters()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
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

struct Beside {
    std::string path;
    Descriptor file;
};

// A new, empty file beside `path` under a name of its own. O_EXCL never opens an existing entry, a link
// included; `mode` goes through the umask.
Beside createBeside(const std::string& path, mode_t mode, Failure failure, const std::string& shown)
{
    const std::string folder = folderOf(path);
    const bool fits = path.size() - folder.size() + 1 + kRandomLetters <= NAME_MAX;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = (fits ? path + "." : folder + kShortPrefix) + randomLetters();
        Descriptor file = openFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, mode);
        if (file)
            return {std::move(name), std::move(file)};
        if (errno != EEXIST)
            throw FileError(failure, shown, errno);
    }
    throw FileError(failure, shown, EEXIST);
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
    if (locked == EWOULDBLOCK)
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
    Beside claim = createBeside(path, 0600, cannotCreate, path);
    RemoveName removeClaim(claim.path);  // that name goes in any case, the file may stay
    // Nobody else uses that name, so only a file system without flock refuses this; there the file stays
    // unlocked.
    (void)tryLock(claim.file.get());

    for (int round = 0; round < kClaimRounds; ++round) {
        if (::link(claim.path.c_str(), path.c_str()) == 0) {
            ::unlink(claim.path.c_str());
            removeClaim.keep();
            // Opened again through its name, so that what watches the folder sees the writes under it.
            Descriptor file = openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
            const int openError = errno;
            struct stat linked {};
            struct stat named {};
            const bool ours = statusOf(claim.file.get(), linked);
            if (file && ours && statusOf(file.get(), named) && sameFile(linked, named)) {
                probe("created", file.get());
                return ScratchFile(path, std::move(claim.file), std::move(file));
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
