/*
 * Checks how the five window values (left, top, width, height, transparency) travel between a
 * control document and the window. For reading, restore() wraps a fragment of XML in a root
 * element, parses it and hands the document to app::restoreWindowSettings, whose result is
 * compared as a whole. For writing, SavedControl puts a text into a temporary folder, loads it
 * once and saves through app::saveWindowSettings, after which the tests compare the file's bytes,
 * its mode, the folder's contents and the state of the document lock. The XML library is
 * initialised by a static object, ahead of the tests that parse.
 */
#include "app/WindowSettings.h"
#include "engine/ControlDocument.h"
#include "xml/XmlDocument.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

// Has to stand in the namespace of the type it prints: GoogleTest finds PrintTo by
// argument-dependent lookup and would otherwise print its own fallback form when a comparison
// fails.
void PrintTo(const WindowSettings& s, std::ostream* out)
{
    *out << "{" << s.left << ", " << s.top << ", " << s.width << ", " << s.height << ", " << s.transparent << "}";
}

// A value that is not there prints as "-", so a result holding only a left edge of 10 reads {10,
// -, -, -, -} and cannot be mistaken for one holding zeros.
void PrintTo(const StoredWindowSettings& s, std::ostream* out)
{
    // Generic because the four numbers and the transparency are optionals of different types; a
    // bool prints as 1 or 0.
    const auto value = [out](const auto& v) {
        if (v)
            *out << *v;
        else
            *out << "-";
    };
    *out << "{";
    value(s.left);
    *out << ", ";
    value(s.top);
    *out << ", ";
    value(s.width);
    *out << ", ";
    value(s.height);
    *out << ", ";
    value(s.transparent);
    *out << "}";
}

}  // namespace app

namespace {

// The constructor runs during static initialisation. Objects of one source file are built in the
// order they are defined, so this must stay above the ThreadSetup object and anything else here
// that uses the XML library.
struct Init {
    Init() { xml::initialise(); }
} init;
xml::ThreadSetup quiet;

using app::StoredWindowSettings;
using app::WindowSettings;

// The window as laid out, with transparency on.
const WindowSettings kLaidOut{10, 10, 272, 192, true};
const std::optional<int> kNone;
const std::optional<bool> kNoMark;

// The body goes in unescaped and must be well-formed, which lets a case supply no Window element,
// several of them, or one nested at any depth.
StoredWindowSettings restore(const std::string& body, const WindowSettings& current = kLaidOut,
                             char decimalSeparator = '.')
{
    const xml::Document control = xml::Document::parse("<Dorvexer>" + body + "</Dorvexer>", true);
    return app::restoreWindowSettings(control, current, decimalSeparator);
}

// Quoting and escaping inside the attribute text are up to the caller.
std::string window(const std::string& attributes) { return "<Window " + attributes + "/>"; }

}  // namespace

// Each value as the program reads numbers; a malformed position gives the window's current value, a malformed
// size or a missing value none at all.
TEST(WindowSettings, RestoreReadsEachValueOrGivesTheWindowsOwn)
{
    // Cases that leave out the last member get kLaidOut, where left and top are both 10. An
    // expected 10 therefore means that a malformed position fell back to the window's value, while
    // kNone means that nothing was given.
    struct Case {
        const char* name;
        std::string body;
        StoredWindowSettings expected;
        WindowSettings current = kLaidOut;
    };
    // "$20" is 2 * 16 = 32, "0x1f" is 16 + 15 = 31, and "$FFFFFFFF" fills all 32 bits, which is -1
    // as a signed number. 2147483648 is one more than a signed 32-bit number holds, so it counts
    // as malformed and gives 10. Readable sizes are raised to at least 208 by 100; a malformed one
    // stays absent even when the window itself is only 150 by 50.
    const Case cases[] = {
        {"no Window element", "<Remove xpath=\"//a\"/>", {kNone, kNone, kNone, kNone, kNoMark}},
        {"an empty Window element", window(""), {kNone, kNone, kNone, kNone, kNoMark}},
        {"all five",
         window("x=\"40\" y=\"30\" width=\"300\" height=\"220\" transparent=\"0\""),
         {40, 30, 300, 220, false}},
        {"only x and y", window("x=\"40\" y=\"30\""), {40, 30, kNone, kNone, kNoMark}},
        {"x not a number", window("x=\"abc\""), {10, kNone, kNone, kNone, kNoMark}},
        {"x with a trailing blank", window("x=\"12 \""), {10, kNone, kNone, kNone, kNoMark}},
        {"x with leading blanks", window("x=\"  12\""), {12, kNone, kNone, kNone, kNoMark}},
        {"x empty", window("x=\"\""), {10, kNone, kNone, kNone, kNoMark}},
        {"x negative", window("x=\"-1200\""), {-1200, kNone, kNone, kNone, kNoMark}},
        {"x with a plus sign", window("x=\"+7\""), {7, kNone, kNone, kNone, kNoMark}},
        {"x in hexadecimal after $", window("x=\"$20\""), {32, kNone, kNone, kNone, kNoMark}},
        {"x in hexadecimal after 0x", window("x=\"0x1f\""), {31, kNone, kNone, kNone, kNoMark}},
        {"x eight hexadecimal F", window("x=\"$FFFFFFFF\""), {-1, kNone, kNone, kNone, kNoMark}},
        {"x beyond 32 bits", window("x=\"2147483648\""), {10, kNone, kNone, kNone, kNoMark}},
        {"x as a decimal fraction", window("x=\"12.5\""), {10, kNone, kNone, kNone, kNoMark}},
        {"y not a number", window("y=\"1e3\""), {kNone, 10, kNone, kNone, kNoMark}},
        {"x and y of another window",
         window("x=\"abc\" y=\"abc\""),
         {-300, 2000, kNone, kNone, kNoMark},
         {-300, 2000, 400, 300, false}},
        {"width at the minimum", window("width=\"208\""), {kNone, kNone, 208, kNone, kNoMark}},
        {"width below the minimum", window("width=\"100\""), {kNone, kNone, 208, kNone, kNoMark}},
        {"width negative", window("width=\"-300\""), {kNone, kNone, 208, kNone, kNoMark}},
        {"width not a number", window("width=\"abc\""), {kNone, kNone, kNone, kNone, kNoMark}},
        {"width not a number, window below the minimum",
         window("width=\"abc\""),
         {kNone, kNone, kNone, kNone, kNoMark},
         {10, 10, 150, 50, true}},
        {"height at the minimum", window("height=\"100\""), {kNone, kNone, kNone, 100, kNoMark}},
        {"height below the minimum", window("height=\"50\""), {kNone, kNone, kNone, 100, kNoMark}},
        {"height not a number", window("height=\"x\""), {kNone, kNone, kNone, kNone, kNoMark}},
        {"height not a number, window below the minimum",
         window("height=\"x\""),
         {kNone, kNone, kNone, kNone, kNoMark},
         {10, 10, 150, 50, true}},
        // With several Window elements each value comes from the first that has it; any depth counts.
        {"x from the second Window element",
         window("y=\"5\"") + window("x=\"1\" y=\"2\" width=\"300\""),
         {1, 5, 300, kNone, kNoMark}},
        {"Window inside another element",
         "<Gruppe><Remove xpath=\"//a\">" + window("x=\"3\" height=\"150\"") + "</Remove></Gruppe>",
         {3, kNone, kNone, 150, kNoMark}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All five members are compared, so a value that turns up where none is expected fails the
        // case too.
        EXPECT_EQ(restore(c.body, c.current), c.expected);
    }
}

// A number is false only when it is zero, so "2", "-1" and "1e-3" are true; the words true and
// false count in any letter case. Text that is neither, including an empty attribute, gives the
// window's current mark, whereas a missing attribute gives none. The decimal separator decides
// what is a number: "0,0" is zero with ',' but unreadable with '.'.
TEST(WindowSettings, RestoreReadsTheTransparencyAsATruthValue)
{
    struct Case {
        const char* text;
        bool current;
        char decimalSeparator;
        std::optional<bool> expected;
    };
    // Wherever the text is readable, the current mark is the opposite of the expected one, so
    // falling back to it by mistake would show. Unreadable texts expect the current mark
    // unchanged, and "yes" and the empty text are tried with both.
    const Case cases[] = {
        {"0", true, '.', false},    {"false", true, '.', false},  {"FaLsE", true, '.', false},
        {"-1", false, '.', true},   {"1", false, '.', true},      {"TRUE", false, '.', true},
        {"2", false, '.', true},    {" 0 ", true, '.', false},    {"0.0", true, '.', false},
        {"1e-3", false, '.', true}, {"0,0", true, ',', false},    {"0,5", false, ',', true},
        {"0,0", true, '.', true},   {"0.0", true, ',', true},     {"0.0", false, ',', false},
        {"yes", true, '.', true},   {"yes", false, '.', false},   {"", true, '.', true},
        {"", false, '.', false},    {" true", false, '.', false}, {"-", true, '.', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" with the mark " + (c.current ? "set" : "clear") +
                     " and the decimal separator " + c.decimalSeparator);
        WindowSettings current = kLaidOut;
        current.transparent = c.current;
        const StoredWindowSettings stored =
            restore(window("transparent=\"" + std::string(c.text) + "\""), current, c.decimalSeparator);
        // The extra parentheses keep the commas of the braced list from being taken as separators
        // of macro arguments.
        EXPECT_EQ(stored, (StoredWindowSettings{kNone, kNone, kNone, kNone, c.expected}));
    }
}

namespace {

// A control file loaded as the program loads it, and saved through the window-settings save.
class SavedControl {
public:
    // The path is initialised from dir, which works because dir is declared before it: members are
    // built in declaration order, not in the order of this list.
    explicit SavedControl(const std::string& text, const std::string& name = "dorvexer.xml")
        : path(dir.write(name, text))
    {
        control.doc = std::make_unique<xml::Document>(xml::Document::load(path, true));
    }

    void save(const WindowSettings& settings) { app::saveWindowSettings(control, path, settings); }

    // The message of a failed save, or "(saved)".
    std::string failure(const WindowSettings& settings)
    {
        // Only std::runtime_error is turned into text; an exception of another kind leaves the
        // helper and fails the test.
        try {
            save(settings);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        // Comparing with an expected message then also fails when a save succeeds that should not
        // have.
        return "(saved)";
    }

    // Counts every entry directly in the folder, so 1 means the control file is alone and no
    // temporary file was left beside it.
    std::size_t filesInFolder() const
    {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
            ++count;
        return count;
    }

    // Must stay above path, whose initialiser writes the file into this folder.
    TempDir dir;
    std::string path;
    // Saves change the document held here, and the tests also reach its lock directly.
    engine::ControlDocument control;
};

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace

// The five values go into the first Window element, which is appended to the root when there is none; the
// rest of the file keeps its bytes.
TEST(WindowSettings, SaveWritesTheFiveValuesIntoTheFirstWindowElement)
{
    struct Case {
        const char* name;
        std::string before;
        WindowSettings settings;
        std::string after;
    };
    // Holds what rewriting the XML could easily alter: a comment before the root, a tab, single
    // quotes inside a double-quoted value and an escaped ampersand. It has to come back byte for
    // byte.
    const std::string rules = "<!-- Steuerdatei -->\n<Dorvexer>\n\t<Remove xpath=\"//a[@n='&amp;']\"/>\n";
    // Attributes already there keep their places and missing ones follow in the order x, y, width,
    // height, transparent: an element with only y="1" becomes y, x, width, height, transparent. A
    // set transparency is written as -1 and a clear one as 0. The lowest int is spelled
    // -2147483647 - 1 because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"Window element appended, no white space around it",
         kHeader + "<Dorvexer>\n  <Remove xpath=\"//a\"/>\n</Dorvexer>\n", kLaidOut,
         kHeader + "<Dorvexer>\n  <Remove xpath=\"//a\"/>\n"
                   "<Window x=\"10\" y=\"10\" width=\"272\" height=\"192\" transparent=\"-1\"/></Dorvexer>\n"},
        {"Window element appended to an empty root",
         kHeader + "<Dorvexer/>\n",
         {-5, -20, 208, 100, false},
         kHeader + "<Dorvexer><Window x=\"-5\" y=\"-20\" width=\"208\" height=\"100\" transparent=\"0\"/>"
                   "</Dorvexer>\n"},
        {"first Window element, its attribute order and other attributes kept",
         kHeader + rules +
             "  <Window height=\"200\" note=\"oben\" x=\"abc\" y=\"40\" width=\"300\" transparent=\"yes\"/>\n"
             "\n   <Window x=\"1\" y=\"2\"/>\n</Dorvexer>\n",
         {60, 70, 320, 210, false},
         kHeader + rules +
             "  <Window height=\"210\" note=\"oben\" x=\"60\" y=\"70\" width=\"320\" transparent=\"0\"/>\n"
             "\n   <Window x=\"1\" y=\"2\"/>\n</Dorvexer>\n"},
        {"first Window element in document order, at any depth",
         kHeader + "<Dorvexer><Gruppe><Window y=\"1\"/></Gruppe><Window x=\"2\"/></Dorvexer>\n",
         {3, 4, 500, 400, true},
         kHeader + "<Dorvexer><Gruppe><Window y=\"4\" x=\"3\" width=\"500\" height=\"400\" transparent=\"-1\"/>"
                   "</Gruppe><Window x=\"2\"/></Dorvexer>\n"},
        {"largest values",
         kHeader + "<Dorvexer/>\n",
         {-2147483647 - 1, 2147483647, 2147483647, 100, true},
         kHeader + "<Dorvexer><Window x=\"-2147483648\" y=\"2147483647\" width=\"2147483647\" height=\"100\" "
                   "transparent=\"-1\"/></Dorvexer>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavedControl file(c.before);
        ASSERT_NO_THROW(file.save(c.settings));
        EXPECT_EQ(readBytes(file.path), c.after);
        EXPECT_EQ(file.filesInFolder(), 1u);  // no temporary file left
        // What was saved reads back as it was written.
        const xml::Document saved = xml::Document::load(file.path, true);
        // Reading raises sizes below 208 by 100, so a new case must not go under these or this
        // comparison fails; the smallest one here is exactly 208 by 100.
        const StoredWindowSettings stored = app::restoreWindowSettings(saved, {}, '.');
        EXPECT_EQ(stored, (StoredWindowSettings{c.settings.left, c.settings.top, c.settings.width, c.settings.height,
                                                c.settings.transparent}));
    }
}

// Each save writes the whole document from memory again, which keeps what earlier saves changed.
TEST(WindowSettings, SaveTwiceWritesTheSameAndKeepsTheFileMode)
{
    SavedControl file(kHeader + "<Dorvexer>\n  <Remove xpath=\"//a\"/>\n</Dorvexer>\n");
    ASSERT_EQ(::chmod(file.path.c_str(), 0640), 0);
    file.save(kLaidOut);
    const std::string first = readBytes(file.path);
    // The second save has to find the Window element that the first one appended; appending
    // another would change the bytes.
    file.save(kLaidOut);
    EXPECT_EQ(readBytes(file.path), first);
    file.save({11, 12, 300, 200, false});
    EXPECT_EQ(readBytes(file.path),
              kHeader + "<Dorvexer>\n  <Remove xpath=\"//a\"/>\n"
                        "<Window x=\"11\" y=\"12\" width=\"300\" height=\"200\" transparent=\"0\"/></Dorvexer>\n");
    // The keyword struct is needed because stat is also the name of the function called next.
    struct stat info {};
    ASSERT_EQ(::stat(file.path.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, which must
    // still be 0640 after three saves.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A control file behind a link is replaced where it lies; the link stays a link.
TEST(WindowSettings, SaveReplacesTheFileBehindALink)
{
    SavedControl file(kHeader + "<Dorvexer/>\n", "steuer.xml");
    const std::string link = file.dir.file("dorvexer.xml");
    std::filesystem::create_symlink(file.path, link);
    // Calls the save directly because SavedControl::save would pass the real path instead of the
    // link.
    app::saveWindowSettings(file.control, link, kLaidOut);
    // Replacing the link itself would leave a regular file under its name and the old bytes in the
    // file behind it.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readBytes(file.path), kHeader + "<Dorvexer><Window x=\"10\" y=\"10\" width=\"272\" height=\"192\" "
                                              "transparent=\"-1\"/></Dorvexer>\n");
}

// A failed save names the file, leaves it as it was, and lets go of the control document lock before the
// caller reports it. The document keeps the new values, and the next save that succeeds writes them.
TEST(WindowSettings, SaveFailsWithItsMessage)
{
    const std::string before = kHeader + "<Dorvexer>\n  <Window x=\"1\"/>\n</Dorvexer>\n";
    const std::string after =
        kHeader + "<Dorvexer>\n  <Window x=\"20\" y=\"30\" width=\"300\" height=\"200\" transparent=\"0\"/>\n"
                  "</Dorvexer>\n";
    const WindowSettings settings{20, 30, 300, 200, false};

    {
        SavedControl file(before);
        ASSERT_EQ(::chmod(file.path.c_str(), 0444), 0);
        EXPECT_EQ(file.failure(settings), "Steuerdatei ist schreibgeschützt: \"" + file.path + "\"");
        EXPECT_EQ(readBytes(file.path), before);
        EXPECT_EQ(file.filesInFolder(), 1u);
        // The attempt does not wait, so a lock still held shows as a failure and not as a hang.
        // The temporary lets go at the end of the statement, leaving the lock free for the next
        // save.
        EXPECT_TRUE(std::unique_lock(file.control.lock, std::try_to_lock).owns_lock());

        ASSERT_EQ(::chmod(file.path.c_str(), 0644), 0);
        file.save(settings);
        EXPECT_EQ(readBytes(file.path), after);
    }
    {
        SavedControl file(before);
        // A flock belongs to the open file description, so a lock taken through this separate open
        // conflicts with other opens of the file even within the same process. Read access is
        // enough for an exclusive one.
        const int other = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // LOCK_NB makes the call fail at once if the lock cannot be had, where it would otherwise
        // block the test.
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);  // as another program holds it
        EXPECT_EQ(file.failure(settings), "Steuerdatei ist von einem anderen Programm gesperrt: \"" + file.path + "\"");
        ::close(other);
        EXPECT_EQ(readBytes(file.path), before);
        EXPECT_EQ(file.filesInFolder(), 1u);
        EXPECT_TRUE(std::unique_lock(file.control.lock, std::try_to_lock).owns_lock());
    }
}
