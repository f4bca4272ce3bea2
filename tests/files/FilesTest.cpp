// The file layer: its messages, the replacement of a file and the scratch file under a fixed name, on real
// files in a temporary folder.
#include "files/Descriptor.h"
#include "files/FileError.h"
#include "files/Replace.h"
#include "support/TempDir.h"
#include "support/ThrownMessage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The last entry is empty: a write-protected output is replaced like any other, as the mode 0444
// in the permissions test shows.
const files::ReplaceTexts kOutputTexts{files::Failure::CreateOutput, files::Failure::WriteOutput,
                                       files::Failure::OutputLocked, std::nullopt};
// Unlike an output, a write-protected control file is refused, with the last text. Creating and
// writing share one message.
const files::ReplaceTexts kControlTexts{files::Failure::SaveControl, files::Failure::SaveControl,
                                        files::Failure::ControlLocked, files::Failure::ControlWriteProtected};

// Uses lstat, so a symbolic link is described itself and not the file it leads to. The tests on
// links need this to tell a replaced link from one that was written through.
struct stat entryOf(const std::string& path)
{
    // Set to zero, so a failed call gives defined values to the comparisons after it. The check is
    // an EXPECT because an ASSERT cannot stand in a function that returns a value.
    struct stat entry {};
    EXPECT_EQ(::lstat(path.c_str(), &entry), 0) << path;
    return entry;
}

void replaceWith(const std::string& path, const std::string& bytes, const files::ReplaceTexts& texts = kOutputTexts)
{
    // The callback gets the descriptor of the new file, while the path is the final one and serves
    // the error message.
    files::replaceFile(
        path, [&](int fd) { files::writeAll(fd, bytes, texts.cannotWrite, path); }, texts);
}

// The caller has to keep the returned object: the file is removed when the object ends. Where a
// test drops the result, it expects the call to throw.
files::ScratchFile scratchAt(const std::string& path)
{
    return files::ScratchFile::create(path, files::Failure::CreateIntermediate, files::Failure::IntermediateInUse);
}

// ---- messages ----

TEST(FileError, GermanReasonsAndTheSystemsTextForTheRest)
{
    struct Case {
        int error;
        const char* reason;
    };
    // Most rows are errno values; files::notRegularFile is the file layer's own number and goes
    // through the same function. EWOULDBLOCK is what a refused flock gives, hence the text about
    // another program.
    const Case cases[] = {
        {ENOENT, "Datei oder Ordner nicht gefunden"},
        {EACCES, "Zugriff verweigert"},
        {EPERM, "Vorgang nicht erlaubt"},
        {EISDIR, "Ist ein Ordner"},
        {ENOSPC, "Kein Platz mehr auf dem Datenträger"},
        {EFBIG, "Datei zu groß"},
        {ENAMETOOLONG, "Dateiname zu lang"},
        {EROFS, "Dateisystem ist schreibgeschützt"},
        {EWOULDBLOCK, "Datei wird von einem anderen Programm benutzt"},
        {ELOOP, "Symbolische Verknüpfung wird nicht verfolgt"},
        {files::notRegularFile, "Keine gewöhnliche Datei"},
        {ENOSYS, "Funktion wird vom System nicht unterstützt"},
        {EOPNOTSUPP, "Vorgang wird vom Dateisystem nicht unterstützt"},
        {EINVAL, "Ungültiges Argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(files::reasonText(c.error), c.reason);
    }
    // The sentence goes on after the reason, so a system text loses its closing full stop.
    const std::string other = files::reasonText(EDOM);
    // Has to stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(other.empty());
    EXPECT_NE(other.back(), '.');
    EXPECT_NE(other.back(), ' ');
}

TEST(FileError, MessagesNameTheFileAndTheReason)
{
    struct Case {
        files::Failure failure;
        const char* path;
        int error;
        const char* message;
    };
    // The parts of a message depend on the values: with an empty path the quoted name is left out,
    // as for ReadIntermediate, and with error 0 the reason is left out, as for IntermediateInUse.
    // The log's texts differ in form: the reason is a sentence of its own after a full stop, and
    // the path has quotation marks only in the one about creating.
    const Case cases[] = {
        {files::Failure::WriteOutput, "/d/k.xml_dorvexed.xml", EFBIG,
         "Ausgabedatei kann nicht geschrieben werden: \"/d/k.xml_dorvexed.xml\": Datei zu groß"},
        {files::Failure::ReadIntermediate, "", EIO, "Zwischendatei kann nicht gelesen werden: Ein-/Ausgabefehler"},
        {files::Failure::IntermediateInUse, "/d/k.xml_temp.xml", 0,
         "Zwischendatei wird von einem anderen Programm benutzt: \"/d/k.xml_temp.xml\""},
        {files::Failure::ControlWriteProtected, "/p/dorvexer.xml", 0,
         "Steuerdatei ist schreibgeschützt: \"/p/dorvexer.xml\""},
        // The log's own texts; a "%2" in the path stays as it is.
        {files::Failure::CreateLog, "/p/dorvexer.log", ENOENT,
         "Datei \"/p/dorvexer.log\" kann nicht erstellt werden. Datei oder Ordner nicht gefunden"},
        {files::Failure::OpenLog, "/p/%2.log", EWOULDBLOCK,
         "Datei /p/%2.log kann nicht geöffnet werden. Datei wird von einem anderen Programm benutzt"},
        {files::Failure::WriteLog, "/p/dorvexer.log", ENOSPC,
         "Datei /p/dorvexer.log kann nicht geschrieben werden. Kein Platz mehr auf dem Datenträger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The row with "%2" in its path checks that the path is put in as text and not searched
        // for placeholders again.
        const files::FileError error(c.failure, c.path, c.error);
        EXPECT_STREQ(error.what(), c.message);
        // The number is kept beside the text, so a caller can tell the cases apart without reading
        // the message.
        EXPECT_EQ(error.error(), c.error);
    }
}

// ---- opening for reading ----

TEST(OpenForReading, RefusesAtOnceWhatIsNoRegularFile)
{
    TempDir dir;
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(dir.file("fifo.xml").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("ordner.xml"));
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"fifo.xml", "Keine gewöhnliche Datei"},  // opening it would wait for a writer
        {"ordner.xml", "Ist ein Ordner"},
        {"fehlt.xml", "Datei oder Ordner nicht gefunden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            thrownMessage<std::exception>([&] { files::openForReading(dir.file(c.name), files::Failure::ReadFile); }),
            "Datei kann nicht gelesen werden: \"" + dir.file(c.name) + "\": " + c.reason);
    }
    // The counterpart: a regular file gives a descriptor that counts as true, so the refusals
    // above do not come from refusing everything.
    EXPECT_TRUE(files::openForReading(dir.write("da.xml", "<a/>"), files::Failure::ReadFile));
}

// ---- replacing a file ----

TEST(ReplaceFile, KeepsTheReplacedFilesPermissionsAndGivesANewOneTheUmasks)
{
    TempDir dir;
    const std::string path = dir.file("k.xml_dorvexed.xml");
    // 0444 is the notable one: nobody may write the old file, yet it is replaced, because
    // replacing an entry needs write permission on the folder and not on the file.
    for (const mode_t mode : {mode_t(0600), mode_t(0664), mode_t(0640), mode_t(0444)}) {
        SCOPED_TRACE(mode);
        dir.write("k.xml_dorvexed.xml", "alt");
        // Set with chmod, since the mode of a newly created file would be cut by the umask.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        replaceWith(path, "neu");
        EXPECT_EQ(readBytes(path), "neu");
        // The mask drops the file type from st_mode and keeps the permission bits with setuid,
        // setgid and sticky.
        EXPECT_EQ(entryOf(path).st_mode & 07777, mode);
    }
    // The umask is the process's; nothing else runs in this test.
    const mode_t previous = ::umask(027);
    // No file of this name exists, so there are no permissions to take over: 0666 without the bits
    // of 027 gives the 0640 expected below.
    replaceWith(dir.file("neu.xml"), "neu");
    ::umask(previous);
    EXPECT_EQ(entryOf(dir.file("neu.xml")).st_mode & 07777, mode_t(0640));
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"k.xml_dorvexed.xml", "neu.xml"}));
}

// Changing the owner needs root, so what is tested depends on who runs it: root tests another
// owner and group, another user keeps the owner and tests the group alone.
TEST(ReplaceFile, KeepsOwnerAndGroupWhereTheUserMaySetThem)
{
    // Root may give a file to anybody; another user only to a group of its own.
    gid_t otherGroup = 0;
    uid_t owner = ::geteuid();
    if (::geteuid() == 0) {
        // Any id that is not root's own will do; the account need not exist, because chown takes
        // plain numbers.
        otherGroup = 65534;
        owner = 65534;
    } else {
        gid_t groups[64];
        // With more than 64 groups the call returns -1; the loop then does not run and the test is
        // skipped.
        const int count = ::getgroups(64, groups);
        for (int i = 0; i < count; ++i)
            if (groups[i] != ::getegid())
                otherGroup = groups[i];
        // Zero still means that no second group was found. Without one the new file would have the
        // right group by itself and the test would show nothing.
        if (otherGroup == 0)
            GTEST_SKIP() << "this user belongs to no second group";
    }
    TempDir dir;
    const std::string path = dir.write("k.xml_dorvexed.xml", "alt");
    ASSERT_EQ(::chown(path.c_str(), owner, otherGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    replaceWith(path, "neu");

    // Read after the replacement, so these are the values of the new file, which was created with
    // the ids of the running process.
    const struct stat now = entryOf(path);
    EXPECT_EQ(now.st_uid, owner);
    EXPECT_EQ(now.st_gid, otherGroup);
    EXPECT_EQ(now.st_mode & 07777, mode_t(0640));
}

TEST(ReplaceFile, RespectsAnotherProgramsLockAndTheControlFilesWriteProtection)
{
    TempDir dir;
    const std::string path = dir.write("k.xml_dorvexed.xml", "alt");
    {
        // A descriptor of its own stands for the other program: flock locks belong to the opened
        // file and not to the process, so a second open in the same process meets the lock too. It
        // is closed at the end of the block, which releases the lock.
        const files::Descriptor held = files::openFile(path, O_RDONLY);
        // A shared lock is enough to hold off the replacement; a program that merely reads the
        // output is respected as well.
        ASSERT_EQ(::flock(held.get(), LOCK_SH | LOCK_NB), 0);
        EXPECT_EQ(thrownMessage<std::exception>([&] { replaceWith(path, "neu"); }),
                  "Ausgabedatei ist von einem anderen Programm gesperrt: \"" + path + "\"");
        EXPECT_EQ(readBytes(path), "alt");
    }
    const std::string control = dir.write("dorvexer.xml", "<alt/>");
    // The same mode passes with the output's texts; here the texts given to the call turn it into
    // a refusal.
    ASSERT_EQ(::chmod(control.c_str(), 0444), 0);
    EXPECT_EQ(thrownMessage<std::exception>([&] { replaceWith(control, "<neu/>", kControlTexts); }),
              "Steuerdatei ist schreibgeschützt: \"" + control + "\"");
    EXPECT_EQ(readBytes(control), "<alt/>");
    // Both refusals have to leave the folder without a half-made new file.
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"dorvexer.xml", "k.xml_dorvexed.xml"}));
}

TEST(ReplaceFile, ReplacesALinkOrFifoAsAnEntryAndRefusesAFolder)
{
    TempDir dir;
    const std::string elsewhere = dir.write("wichtig.txt", "wichtig");
    const std::string link = dir.file("link.xml");
    const std::string fifo = dir.file("fifo.xml");
    // The target is relative to the link's folder, so the link leads to wichtig.txt beside it.
    ASSERT_EQ(::symlink("wichtig.txt", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("ordner.xml"));

    // Writing through the link would change wichtig.txt; the content read below shows that the
    // link itself gave way to a regular file.
    replaceWith(link, "neu");
    // Opening the FIFO for writing would wait for a reader that never comes, so the test ending at
    // all is part of what it checks.
    replaceWith(fifo, "neu");
    // Stays false if the folder is refused before the callback is called, so no content is
    // produced for a name that cannot be replaced.
    bool written = false;
    const std::string folderFailure = thrownMessage<std::exception>([&] {
        files::replaceFile(
            dir.file("ordner.xml"), [&](int) { written = true; }, kOutputTexts);
    });

    EXPECT_EQ(readBytes(elsewhere), "wichtig");
    EXPECT_TRUE(S_ISREG(entryOf(link).st_mode));
    EXPECT_EQ(readBytes(link), "neu");
    EXPECT_TRUE(S_ISREG(entryOf(fifo).st_mode));
    EXPECT_EQ(readBytes(fifo), "neu");
    EXPECT_EQ(folderFailure,
              "Ausgabedatei kann nicht geschrieben werden: \"" + dir.file("ordner.xml") + "\": Ist ein Ordner");
    EXPECT_FALSE(written);
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"fifo.xml", "link.xml", "ordner.xml", "wichtig.txt"}));
}

// The bytes go to a new file that takes over the name only after the callback has returned. An
// exception from the callback reaches the caller unchanged, and the new file is removed on the
// way.
TEST(ReplaceFile, AFailureLeavesTheOldFileAndNothingElse)
{
    TempDir dir;
    const std::string path = dir.write("k.xml_dorvexed.xml", "alt");
    EXPECT_EQ(thrownMessage<std::exception>([&] {
                  files::replaceFile(
                      path,
                      [](int fd) {
                          // Some bytes are written before the failure, so a version that wrote
                          // straight into the old file would be noticed.
                          files::writeAll(fd, "halb", files::Failure::WriteOutput);
                          throw std::runtime_error("abgebrochen");
                      },
                      kOutputTexts);
              }),
              "abgebrochen");
    EXPECT_EQ(readBytes(path), "alt");
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"k.xml_dorvexed.xml"});
}

TEST(ReplaceFile, NamesOfTheLongestAllowedLength)
{
    TempDir dir;
    // "_dorvexed.xml" has 13 characters, so the name is exactly NAME_MAX long. Any ending added to
    // it for a temporary file would be refused by the system as too long.
    const std::string name = std::string(NAME_MAX - 13, 'k') + "_dorvexed.xml";
    ASSERT_EQ(name.size(), std::size_t{NAME_MAX});
    // The first call creates the file and the second replaces it, so both ways have to cope with
    // such a name.
    replaceWith(dir.file(name), "erste");
    replaceWith(dir.file(name), "zweite");
    EXPECT_EQ(readBytes(dir.file(name)), "zweite");
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{name});
}

// The entries of a folder whose names start with `start`.
std::set<std::string> namesStartingWith(const std::filesystem::path& folder, const std::string& start)
{
    std::set<std::string> names;
    for (const std::string& name : filesIn(folder))
        if (name.starts_with(start))
            names.insert(name);
    return names;
}

TEST(ReplaceFile, TheNewFileHasTheProgramsOwnNameAndIsHeldLockedWhileWritten)
{
    struct Case {
        std::string name;
        std::string temporaryStart;  // what the new file's name starts with
        std::size_t checksumDigits;  // followed by this many hexadecimal digits and ".dorvexer-"; eight letters follow
    };
    const std::string longest = std::string(NAME_MAX - 13, 'k') + "_dorvexed.xml";
    // The plain ending is ".dorvexer-" and eight characters, 18 in all. With the longest name the
    // parts fill the limit exactly: NAME_MAX - 35 letters, "~", 16 digits, 10 characters of mark
    // and 8 at random make NAME_MAX.
    const Case cases[] = {
        {"k.xml_dorvexed.xml", "k.xml_dorvexed.xml.dorvexer-", 0},
        // The final name leaves no room for the ending: cut, with a checksum of the whole.
        {longest, std::string(NAME_MAX - 35, 'k') + "~", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temporaryStart);
        // A folder for each row, so the closing check can expect a single file.
        TempDir dir;
        const std::string path = dir.file(c.name);
        std::set<std::string> seen;
        int lockedByAnother = 0;
        files::replaceFile(
            path,
            [&](int fd) {
                files::writeAll(fd, "neu", files::Failure::WriteOutput);
                // Looked up inside the callback, because the new file has its temporary name only
                // until the replacement is complete.
                seen = namesStartingWith(dir.path(), c.temporaryStart);
                for (const std::string& name : seen) {
                    // Opened anew, since a lock does not conflict with the descriptor that holds
                    // it.
                    const files::Descriptor other = files::openFile(dir.file(name), O_RDONLY);
                    lockedByAnother = files::tryLock(other.get());
                }
            },
            kOutputTexts);
        // Stops the test unless exactly one name was seen; reading the first entry of an empty set
        // below would be undefined.
        ASSERT_EQ(seen.size(), std::size_t{1});
        std::string letters = seen.begin()->substr(c.temporaryStart.size());
        if (c.checksumDigits > 0) {
            // The first character that is no hexadecimal digit is the full stop of the mark, so
            // its position is the number of digits: 16.
            EXPECT_EQ(letters.find_first_not_of("0123456789abcdef"), c.checksumDigits) << letters;
            EXPECT_EQ(letters.substr(c.checksumDigits, 10), ".dorvexer-");
            // Takes off 16 digits and the 10 characters of the mark, so both rows are left with
            // the eight random characters.
            letters.erase(0, c.checksumDigits + 10);
        }
        EXPECT_EQ(letters.size(), std::size_t{8});
        EXPECT_EQ(letters.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
        // tryLock returns the error number instead of throwing; this one says that the lock was
        // held while the callback ran.
        EXPECT_EQ(lockedByAnother, EWOULDBLOCK);
        EXPECT_EQ(readBytes(path), "neu");
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{c.name});
    }
}

// What a program killed while writing left under the program's own names goes with the next replacement
// or scratch file of that name; everybody else's files stay, and so does a file another program holds.
TEST(ReplaceFile, RemovesLeftOversNobodyHolds)
{
    TempDir dir;
    const std::string path = dir.file("k.xml_dorvexed.xml");
    const std::string elsewhere = dir.write("wichtig.txt", "wichtig");
    struct Case {
        const char* name;
        bool stays;
    };
    // A left-over is recognised by the whole pattern: the final name, ".dorvexer-" and exactly
    // eight lower-case letters or digits. Seven or nine characters, capitals, a missing mark or
    // another file's name each keep an entry. The link and the folder fit the pattern by name and
    // stay because they are no regular files.
    const Case leftOvers[] = {
        {"k.xml_dorvexed.xml.dorvexer-ab12cd34", false}, {"k.xml_dorvexed.xml.dorvexer-zz99zz99", false},
        {"k.xml_temp.xml.dorvexer-ab12cd34", false},     // a scratch file's claim
        {"k.xml_dorvexed.xml.dorvexer-ef56gh78", true},  // held locked by another program
        {"k.xml_dorvexed.xml.dorvexer-ab12cd3", true},   {"k.xml_dorvexed.xml.dorvexer-ab12cd345", true},
        {"k.xml_dorvexed.xml.dorvexer-AB12CD34", true},  {"k.xml_dorvexed.xml.ab12cd34", true},
        {"andere.xml.dorvexer-ab12cd34", true},          {"k.xml_dorvexed.xml.dorvexer-link0000", true},  // a link
        {"k.xml_dorvexed.xml.dorvexer-ordner00", true},                                                   // a folder
    };
    // The output is expected although no row creates it, because the replacement below does.
    std::set<std::string> expected{"wichtig.txt", "k.xml_dorvexed.xml"};
    for (const Case& c : leftOvers) {
        const std::string name = c.name;
        if (name.ends_with("link0000"))
            ASSERT_EQ(::symlink("wichtig.txt", dir.file(name).c_str()), 0);
        else if (name.ends_with("ordner00"))
            std::filesystem::create_directory(dir.file(name));
        else
            dir.write(name, "halb");
        if (c.stays)
            expected.insert(name);
    }
    // Has to stay open until the end of the test: closing it would release the lock, and the file
    // would count as a left-over.
    const files::Descriptor held = files::openFile(dir.file("k.xml_dorvexed.xml.dorvexer-ef56gh78"), O_RDONLY);
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    replaceWith(path, "neu");
    {
        // Made and ended at once. Creating it clears the claim left under its own name, and its
        // end removes k.xml_temp.xml, which is therefore not expected below.
        const files::ScratchFile scratch = scratchAt(dir.file("k.xml_temp.xml"));
    }

    EXPECT_EQ(filesIn(dir.path()), expected);
    EXPECT_EQ(readBytes(path), "neu");
    // The link to this file was among the entries looked at, and following it must not have
    // changed or removed its target.
    EXPECT_EQ(readBytes(elsewhere), "wichtig");
    EXPECT_EQ(readBytes(dir.file("k.xml_dorvexed.xml.dorvexer-ef56gh78")), "halb");
}

// Beside a final name too long for the plain ending, the names the program makes still say whose they are:
// a user's files of the mark alone stay.
TEST(ReplaceFile, LeavesOthersFilesBesideALongName)
{
    TempDir dir;
    // 230 letters and 13 characters are 243, and the plain ending of 18 would make 261, above the
    // usual NAME_MAX of 255. So the cut form with the checksum is used.
    const std::string name = std::string(230, 'k') + "_dorvexed.xml";
    std::set<std::string> expected{name};
    // These names are the mark with eight letters and nothing before it. They would fit a search
    // by the ending alone, so the start of the name has to count as well.
    for (const char* other : {".dorvexer-abcdefgh", ".dorvexer-zzzzzzzz"}) {
        dir.write(other, "vom Benutzer");
        expected.insert(other);
    }
    replaceWith(dir.file(name), "erste");
    // A second replacement clears up once more, now with a file already at the final name.
    replaceWith(dir.file(name), "zweite");
    {
        // 230 letters, the 9 characters of "_temp.xml" and the ending of 18 make 257, so the
        // scratch file's claim needs the cut form too.
        const files::ScratchFile scratch = scratchAt(dir.file(std::string(230, 'k') + "_temp.xml"));
    }
    EXPECT_EQ(filesIn(dir.path()), expected);
    EXPECT_EQ(readBytes(dir.file(".dorvexer-abcdefgh")), "vom Benutzer");
}

// ---- a scratch file under a fixed name ----

TEST(ScratchFile, MadeFreshAndLockedRemovedAtTheEnd)
{
    TempDir dir;
    const std::string path = dir.file("k.xml_temp.xml");
    {
        const files::ScratchFile scratch = scratchAt(path);
        // Written through the object's own descriptor, since the file was opened and locked when
        // it was made.
        files::writeAll(scratch.fd(), "<r/>", files::Failure::WriteFile);
        EXPECT_EQ(readBytes(path), "<r/>");
        // Readable for the owner alone, in contrast to a replaced output, which takes over the old
        // file's permissions or follows the umask.
        EXPECT_EQ(entryOf(path).st_mode & 07777, mode_t(0600));
        // The claim used while the file is being made has to be gone once create() has returned.
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"k.xml_temp.xml"});

        // Whoever meets it meanwhile finds it locked, another scratch file of that name included.
        const files::Descriptor other = files::openFile(path, O_RDONLY);
        EXPECT_EQ(files::tryLock(other.get()), EWOULDBLOCK);
        // The second attempt has to fail before it touches the file: the content read afterwards
        // would be lost if it emptied or removed the file first.
        EXPECT_EQ(thrownMessage<std::exception>([&] { scratchAt(path); }),
                  "Zwischendatei wird von einem anderen Programm benutzt: \"" + path + "\"");
        EXPECT_EQ(readBytes(path), "<r/>");
    }
    EXPECT_TRUE(filesIn(dir.path()).empty());

    // A file someone else has put at the name meanwhile is not removed with it.
    {
        const files::ScratchFile scratch = scratchAt(path);
        // Takes the entry away while the object still holds its descriptor, so the next line makes
        // a different file at the same name.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        dir.write("k.xml_temp.xml", "fremd");
    }
    // At its end the object must not remove by name alone; it has to make sure that the name still
    // leads to the file it made.
    EXPECT_EQ(readBytes(path), "fremd");
}

TEST(ScratchFile, TakesAwayAnUnlockedLeftOverAndRefusesEverythingElse)
{
    // The kinds of entry that can already stand at the fixed name. Only LeftOver may be cleared
    // away.
    enum class Entry { LeftOver, LockedByAnother, SecondName, Link, DanglingLink, Fifo, Folder };
    struct Case {
        const char* name;
        Entry entry;
        // An empty string and a null pointer differ: empty is a refusal as in use, whose message
        // ends with the path.
        const char* failure;  // after the path; none: the scratch file is made
    };
    const Case cases[] = {
        {"a regular file nobody holds", Entry::LeftOver, nullptr},
        {"a regular file another program holds locked", Entry::LockedByAnother, ""},
        // Another run's file while it puts it in place, where its lock does not reach this name.
        {"an unlocked file with a second name", Entry::SecondName, ""},
        {"a link to another file", Entry::Link, "Symbolische Verknüpfung wird nicht verfolgt"},
        {"a link to nothing", Entry::DanglingLink, "Symbolische Verknüpfung wird nicht verfolgt"},
        {"a FIFO", Entry::Fifo, "Keine gewöhnliche Datei"},
        {"a folder", Entry::Folder, "Ist ein Ordner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("k.xml_temp.xml");
        const std::string elsewhere = dir.write("wichtig.txt", "wichtig");
        // Declared outside the switch, so the lock lasts until the row is finished; in the other
        // rows it holds nothing.
        files::Descriptor held;
        switch (c.entry) {
        case Entry::LeftOver: dir.write("k.xml_temp.xml", "alt"); break;
        case Entry::LockedByAnother:
            dir.write("k.xml_temp.xml", "alt");
            held = files::openFile(path, O_RDONLY);
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
            break;
        case Entry::SecondName:
            dir.write("k.xml_temp.xml", "alt");
            // A second hard link to the same file. Nobody holds a lock on it, so the number of
            // names is what gives it away.
            ASSERT_EQ(::link(path.c_str(), dir.file("anderer-name").c_str()), 0);
            break;
        case Entry::Link: ASSERT_EQ(::symlink("wichtig.txt", path.c_str()), 0); break;
        // The target does not exist. A create that followed the link would make fehlt.txt, and the
        // closing list of files would show it.
        case Entry::DanglingLink: ASSERT_EQ(::symlink("fehlt.txt", path.c_str()), 0); break;
        case Entry::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Entry::Folder: std::filesystem::create_directory(path); break;
        }
        // Taken after the entry is complete and before the attempt, for the comparison further
        // down.
        const struct stat before = entryOf(path);

        if (!c.failure) {
            const files::ScratchFile scratch = scratchAt(path);
            // Empty and not "alt": the old content is gone, so nothing of an earlier run can be
            // taken for new data.
            EXPECT_EQ(readBytes(path), "");
        } else if (c.entry == Entry::LockedByAnother || c.entry == Entry::SecondName) {
            EXPECT_EQ(thrownMessage<std::exception>([&] { scratchAt(path); }),
                      "Zwischendatei wird von einem anderen Programm benutzt: \"" + path + "\"");
        } else {
            EXPECT_EQ(thrownMessage<std::exception>([&] { scratchAt(path); }),
                      "Zwischendatei kann nicht erstellt werden: \"" + path + "\": " + c.failure);
        }

        EXPECT_EQ(readBytes(elsewhere), "wichtig");
        if (c.failure) {  // the entry is left exactly as it was
            const struct stat after = entryOf(path);
            // Compares which file it is and not just its name, so an entry that was removed and
            // made again in the same form would be noticed.
            EXPECT_TRUE(files::sameFile(before, after));
            EXPECT_EQ(after.st_mode, before.st_mode);
            std::set<std::string> expected{"k.xml_temp.xml", "wichtig.txt"};
            if (c.entry == Entry::SecondName)
                expected.insert("anderer-name");
            EXPECT_EQ(filesIn(dir.path()), expected);
        } else {
            // The scratch file has ended with its block, so the left-over and the new file are
            // both gone.
            EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"wichtig.txt"});
        }
    }
}

}  // namespace
