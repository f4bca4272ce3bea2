/*
 * Checks a streaming clean-up of text lines: both ends trimmed, the blank in a quote, blank,
 * slash, > sequence closed up, CR LF after every line, and byte 26 as end of text. Input goes in
 * through feed in pieces of any size and the caller's string collects the output; finish must
 * follow the last feed, because it completes a line without a line end. The results are held
 * against a table and against a simple whole-line model, which the table checks too. The later
 * tests drive the same pass between file descriptors and look at buffer seams, aborts and
 * failures.
 */
#include "engine/LinePass.h"

#include "support/ThrownMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// The pieces one after the other. Appended rather than "a" + std::string(...), where an optimised GCC 12
// build warns of an overlapping copy that cannot happen.
std::string joined(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    for (const std::string_view piece : pieces)
        text += piece;
    return text;
}

struct FeedResult {
    std::string output;
    bool ended = false;
};

// pieceSize 0 feeds the whole input at once.
FeedResult feedInPieces(std::string_view input, std::size_t pieceSize)
{
    engine::LinePass pass;
    FeedResult result;
    if (pieceSize == 0)
        pieceSize = std::max<std::size_t>(input.size(), 1);
    // Feeding goes on even after byte 26 has ended the text, so the pass itself has to swallow the
    // rest. substr shortens the last piece; for empty input only finish is called.
    for (std::size_t at = 0; at < input.size(); at += pieceSize)
        pass.feed(input.substr(at, pieceSize), result.output);
    pass.finish(result.output);
    result.ended = pass.ended();
    return result;
}

// A deliberately plain model of the pass: whole lines in memory, one rule after the other.
FeedResult referencePass(std::string_view in)
{
    FeedResult result;
    std::size_t i = 0;
    while (i < in.size()) {
        // Byte 26 as the first byte of a line ends the text without another line: a, CR, LF, 26, b
        // gives just the line a.
        if (in[i] == '\x1a') {
            result.ended = true;
            return result;
        }
        std::string line;
        bool textEndInLine = false;
        while (i < in.size()) {
            const char c = in[i++];
            if (c == '\n')
                break;
            // Only the CR directly before a line feed belongs to the line end; others vanish. In
            // a, CR, CR, LF the first is dropped and the second ends the line. A dropped CR does
            // not end the line, so a byte 26 after it still counts as inside.
            if (c == '\r') {
                if (i < in.size() && in[i] == '\n') {
                    ++i;
                    break;
                }
                continue;
            }
            if (c == '\x1a') {
                textEndInLine = true;
                break;
            }
            line += c;
        }
        // Erasing the blank leaves three bytes of the match, quote, slash and >, so the search
        // goes on behind them at + 3.
        for (std::size_t at = line.find("\" />"); at != std::string::npos; at = line.find("\" />", at + 3))
            line.erase(at + 1, 1);
        // Without the cast, bytes above 127 would be negative where char is signed and would count
        // as blanks.
        const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
        const auto first = std::find_if_not(line.begin(), line.end(), isBlank);
        // In a line of blanks alone, first is the end and last is the beginning, so the test first
        // < last fails and an empty line is written.
        const auto last = std::find_if_not(line.rbegin(), line.rend(), isBlank).base();
        result.output += (first < last ? std::string(first, last) : std::string()) + "\r\n";
        if (textEndInLine) {
            // The rest of a line after byte 26 is skipped up to its line feed, unless a second
            // byte 26 comes before that. In a, b, 26, c, 26, d, LF the line feed is at 6 and the
            // second 26 at 4, so the text ends. Without a line feed, i goes past the end and the
            // outer loop stops.
            const std::size_t lineFeed = std::min(in.find('\n', i), in.size());
            if (in.find('\x1a', i) < lineFeed) {
                result.ended = true;
                return result;
            }
            i = lineFeed + 1;
        }
    }
    return result;
}

struct PassCase {
    const char* name;
    std::string input;
    std::string expected;
    bool ended = false;
};

TEST(LinePass, AppliesLineRulesAcrossAnyPieceBoundaries)
{
    // Literals are split after \x1a because a hex escape takes in every hex digit behind it: with
    // abc following directly, the letters would become part of the escape.
    const PassCase cases[] = {
        // lines and line ends
        {"empty input", "", ""},
        {"last line without end", "abc", "abc\r\n"},
        {"trailing line end adds no line", "x\n", "x\r\n"},
        {"LF and CR LF", "a\nb\r\nc", "a\r\nb\r\nc\r\n"},
        {"empty lines kept", "\n\r\n\n", "\r\n\r\n\r\n"},
        {"lone CR dropped", "a\rb\r\n", "ab\r\n"},
        {"CR CR LF", "a\r\r\nb", "a\r\nb\r\n"},
        {"CR as last byte", "a\r", "a\r\n"},
        {"CR alone after last line end still is a line", "x\n\r", "x\r\n\r\n"},
        {"LF CR is not a line end", "a\n\rb", "a\r\nb\r\n"},
        // byte 26
        {"26 first byte",
         "\x1a"
         "abc\n",
         "", true},
        {"26 at line start",
         "a\r\n\x1a"
         "b\r\n",
         "a\r\n", true},
        {"26 inside line skips its rest",
         "ab\x1a"
         "c\r\nd\r\n",
         "ab\r\nd\r\n"},
        {"26 inside line, skip reaches end",
         "ab\x1a"
         "cd",
         "ab\r\n"},
        {"26 inside line, second 26 in skipped bytes",
         "ab\x1a"
         "c\x1a"
         "d\ne\n",
         "ab\r\n", true},
        {"26 inside line, 26 starts the next line",
         "a\x1a"
         "b\n\x1a"
         "c\n",
         "a\r\n", true},
        {"26 inside line after blanks", "  ab \t\x1a x\ny", "ab\r\ny\r\n"},
        {"26 after CR is inside the line",
         "\r\x1a"
         "x\ny",
         "\r\ny\r\n"},
        {"26 after lone CR inside line", "a\r\x1a\nb", "a\r\nb\r\n"},
        // close-up
        {"close-up and trim", "    <order id=\"7\" status=\"neu\" />", "<order id=\"7\" status=\"neu\"/>\r\n"},
        {"close-up twice", "<a x=\"1\" /><b y=\"2\" />\t\n", "<a x=\"1\"/><b y=\"2\"/>\r\n"},
        {"close-up in text", "<note>Er sagte \" /> dazu</note>\n", "<note>Er sagte \"/> dazu</note>\r\n"},
        {"close-up back to back", "\" />\" />", "\"/>\"/>\r\n"},
        {"close-up after quotes", "\"\"\" />", "\"\"\"/>\r\n"},
        {"close-up through lone CR", "<a x=\"1\" \r/>\r\n", "<a x=\"1\"/>\r\n"},
        {"close-up through several CRs", "\"\r \r/\r>", "\"/>\r\n"},
        {"no close-up without quote", "<empty />", "<empty />\r\n"},
        {"no close-up after apostrophe", "<a x='1' />", "<a x='1' />\r\n"},
        {"no close-up with two blanks", "<a x=\"1\"  />", "<a x=\"1\"  />\r\n"},
        {"no close-up with tab", "<a x=\"1\"\t/>", "<a x=\"1\"\t/>\r\n"},
        {"no close-up with blank before >", "\" / >", "\" / >\r\n"},
        {"partial match at line end", "a=\" /\nb", "a=\" /\r\nb\r\n"},
        {"partial match before blank", "a=\" / \n", "a=\" /\r\n"},
        {"partial match at quote blank", "a=\" \n/>", "a=\"\r\n/>\r\n"},
        {"no close-up across lines", "\" /\r\n>", "\" /\r\n>\r\n"},
        {"close-up broken by 26", "\" /\x1a>\n", "\" /\r\n"},
        // trim
        {"blank line becomes empty", "   \n", "\r\n"},
        {"control bytes trimmed", "\t\x01 x y \x0b\x1f\n", "x y\r\n"},
        {"NUL trimmed", "\0x\0"s, "x\r\n"},
        {"inner blanks kept", "a \t\0 b\n"s, "a \t\0 b\r\n"s},
        {"bytes above 127 kept", "\xA0x\xC3\xA4\xA0\n", "\xA0x\xC3\xA4\xA0\r\n"},
        {"DEL kept", "\x7f\n", "\x7f\r\n"},
        {"long inner blank runs kept",
         joined({"a", std::string(20, ' '), "\t\t\t", std::string(40, ' '), std::string(17, '\0'), " b\n"}),
         joined({"a", std::string(20, ' '), "\t\t\t", std::string(40, ' '), std::string(17, '\0'), " b\r\n"})},
        {"long trailing blank runs dropped", joined({"a", std::string(15, ' '), std::string(30, '\t'), " \nb"}),
         "a\r\nb\r\n"},
    };
    for (const PassCase& c : cases) {
        // Size 1 puts a piece boundary between every two bytes, so a half-seen CR LF or close-up
        // sequence has to be carried over from one feed to the next. Size 0 feeds the input whole.
        for (const std::size_t pieceSize : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", piece size " + std::to_string(pieceSize));
            const FeedResult result = feedInPieces(c.input, pieceSize);
            EXPECT_EQ(result.output, c.expected);
            EXPECT_EQ(result.ended, c.ended);
        }
        // The model has to pass the table as well, since the random texts have no other source of
        // expected output.
        SCOPED_TRACE(std::string(c.name) + ", reference");
        EXPECT_EQ(referencePass(c.input).output, c.expected);
    }
}

// Random texts dense in the special bytes find boundary cases no table lists.
TEST(LinePass, MatchesPlainModelOnRandomTexts)
{
    const std::string alphabet = "ab  \t\"\"//>>\r\r\n\n\xA0"s + '\0';
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> lengthOf(0, 300);  // lines over 64-byte blocks too
    std::uniform_int_distribution<std::size_t> byteOf(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> pieceOf(1, 7);
    std::uniform_int_distribution<std::size_t> runOf(1, 40);

    for (int round = 0; round < 3000; ++round) {
        std::string input;
        const std::size_t length = lengthOf(random);
        while (input.size() < length) {
            // One draw in a hundred gives byte 26 and three give a run of 1 to 40 tabs (1 and 3)
            // or blanks (2); the other 96 take one byte of the alphabet. A run may carry the text
            // beyond the drawn length, to at most 299 + 40 bytes.
            const int choice = percent(random);
            if (choice == 0)
                input += '\x1a';
            else if (choice < 4)
                input.append(runOf(random), " \t"[choice % 2]);
            else
                input += alphabet[byteOf(random)];
        }

        engine::LinePass pass;
        FeedResult streamed;
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t piece = pieceOf(random);
            pass.feed(std::string_view(input).substr(at, piece), streamed.output);
            at += piece;
        }
        pass.finish(streamed.output);

        const FeedResult expected = referencePass(input);
        // ASSERT stops at the first differing round, whose number then identifies the text, as the
        // seed is fixed.
        ASSERT_EQ(streamed.output, expected.output) << "round " << round;
        ASSERT_EQ(pass.ended(), expected.ended) << "round " << round;
        ASSERT_EQ(feedInPieces(input, 0).output, expected.output) << "round " << round;
        // Pieces that end lines the fast path has begun, with vector reads near their ends.
        ASSERT_EQ(feedInPieces(input, 9 + round % 40).output, expected.output) << "round " << round;
    }
}

TEST(LinePass, EmitsLongLineWhileReadingIt)
{
    engine::LinePass pass;
    std::string out;
    const std::string piece = "<a b=\"c\">d e</a> ";
    for (int i = 1; i <= 1000; ++i) {
        // The piece has 17 bytes and nothing to close up, so after i pieces 17 * i - 1 bytes must
        // be out. A pass that kept the line until its end would fail in the first round.
        pass.feed(piece, out);
        // Only the final blank may be held back, as it could still be trailing.
        ASSERT_EQ(out.size(), i * piece.size() - 1);
    }
    pass.feed("\n", out);
    // The line feed turns the held blank into a trailing one, which is dropped, and adds CR LF:
    // 16999 + 2 = 17001 bytes.
    EXPECT_EQ(out.size(), 1000 * piece.size() - 1 + 2);
}

TEST(LinePass, ReleasesLongBlankRunThroughDrain)
{
    std::string drained;
    std::size_t largestDrain = 0;
    // The drain takes what has collected in out and has to clear it, or the same bytes would be
    // delivered twice.
    engine::LinePass pass([&](std::string& out) {
        largestDrain = std::max(largestDrain, out.size());
        drained += out;
        out.clear();
    });
    std::string out;
    const std::size_t blanks = 5 * engine::linePassBufferSize + 3;
    const std::string blankPiece(4096, ' ');
    pass.feed("x", out);
    for (std::size_t fed = 0; fed < blanks; fed += blankPiece.size())
        pass.feed(std::string_view(blankPiece).substr(0, std::min(blankPiece.size(), blanks - fed)), out);
    // Up to here the blanks could still be trailing, so only x may be written. The two tabs
    // lengthen the run, and y shows that all of it belongs to the line; the blank and tab after y
    // are dropped.
    pass.feed("\t\ty \t\n", out);
    pass.finish(out);
    drained += out;

    EXPECT_EQ(drained, joined({"x", std::string(blanks, ' '), "\t\ty\r\n"}));
    EXPECT_GT(largestDrain, 0u);
    // The run is over five buffers long, so releasing it in one go would break this bound; it has
    // to pass through the drain in portions.
    EXPECT_LE(largestDrain, 2 * engine::linePassBufferSize);
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "linepass-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so the path may be taken over
        // only after the call.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        // The overload with an error code keeps a failed clean-up from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Owns one descriptor and closes it at the end of its scope; copying is deleted so that it is
// closed once. A failed open may be held too: its negative value is left alone and can be checked
// through get.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

void writeFile(const std::filesystem::path& path, std::string_view content)
{
    std::ofstream file(path, std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // ASSERT leaves only this function: the calling test records the failure and goes on.
    ASSERT_TRUE(file.good());
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Several buffers of XML-like lines, one line longer than a buffer, and the awkward byte pairs placed
// right on the buffer seams.
std::string makeLargeInput()
{
    const std::size_t buffer = engine::linePassBufferSize;
    std::string input;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, 5);
    while (input.size() < 6 * buffer) {
        switch (pick(random)) {
        case 0: input += "    <order id=\"7\" status=\"neu\" />\n"; break;
        case 1: input += "\t<item a=\"1\"  />\r\n"; break;
        case 2: input += "<note>Er sagte \" /> dazu</note>   \r\n"; break;
        case 3: input += " \xC3\xA4\xA0 \r\n"; break;
        case 4: input += "\n"; break;
        default:
            input += "<long>" + std::string(2 * buffer / 3, 'z') + "\" /> \t " + std::string(buffer, 'y') + "</long>\n";
            break;
        }
    }
    // Each replacement is as long as what it overwrites, so later seams stay in place. The seams
    // fall between the blank and the slash of a close-up, between CR and LF, within a trailing
    // blank run, between a lone CR and a quote, and directly after a byte 26 inside a line.
    input.replace(1 * buffer - 2, 4, "\" />");
    input.replace(2 * buffer - 1, 2, "\r\n");
    input.replace(3 * buffer - 3, 6, "x   \t\n");
    input.replace(4 * buffer - 1, 3, "\r\" ");
    input.replace(5 * buffer - 2, 3,
                  "a\x1a"
                  "b");
    // The line feed puts byte 26 at the start of a line, where it ends the text for good.
    input += "\n\x1a"
             "everything after this is ignored\n";
    return input;
}

TEST(LinePass, RunsBetweenFilesThroughBuffers)
{
    const TempDir dir;
    const std::string input = makeLargeInput();
    writeFile(dir.path() / "in.xml", input);

    int checkpoints = 0;
    {
        const Fd in(::open((dir.path() / "in.xml").c_str(), O_RDONLY));
        const Fd out(::open((dir.path() / "out.xml").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_GE(in.get(), 0);
        ASSERT_GE(out.get(), 0);
        engine::runLinePass(in.get(), out.get(), [&] { ++checkpoints; });
    }

    const FeedResult expected = feedInPieces(input, 0);
    EXPECT_TRUE(expected.ended);
    EXPECT_EQ(readFile(dir.path() / "out.xml"), expected.output);
    EXPECT_EQ(expected.output, referencePass(input).output);
    // The input has at least six buffers, so at least six checkpoints are due: a long run must
    // never go a whole buffer without a chance to stop.
    EXPECT_GE(checkpoints, static_cast<int>(input.size() / engine::linePassBufferSize));
}

TEST(LinePass, CheckpointCanAbortRun)
{
    const TempDir dir;
    writeFile(dir.path() / "in.xml", std::string(3 * engine::linePassBufferSize, 'a'));
    const Fd in(::open((dir.path() / "in.xml").c_str(), O_RDONLY));
    const Fd out(::open((dir.path() / "out.xml").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));

    int checkpoints = 0;
    const auto abortSecond = [&] {
        if (++checkpoints == 2)
            throw std::runtime_error("abgebrochen");
    };
    // The stop goes through unchanged, with its own message.
    EXPECT_THROW_MESSAGE(engine::runLinePass(in.get(), out.get(), abortSecond), std::runtime_error, "abgebrochen");
    EXPECT_EQ(checkpoints, 2);
    // Only the first of three buffers was written. The second checkpoint threw before more went
    // out, and the unfinished line got no CR LF.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "out.xml"), engine::linePassBufferSize);
}

TEST(LinePass, ReportsReadAndWriteFailures)
{
    const TempDir dir;
    writeFile(dir.path() / "in.xml", "<a />\n");
    const auto messageOf = [](int inFd, int outFd) {
        return thrownMessage<std::runtime_error>([&] { engine::runLinePass(inFd, outFd); });
    };
    const auto startsWith = [](const std::string& text, std::string_view prefix) {
        // The text must go on after the prefix, so a message without any reason fails.
        return text.rfind(prefix, 0) == 0 && text.size() > prefix.size();
    };

    const Fd input(::open((dir.path() / "in.xml").c_str(), O_RDONLY));
    const Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const Fd full(::open("/dev/full", O_WRONLY));
    const Fd readOnly(::open((dir.path() / "in.xml").c_str(), O_RDONLY));
    const Fd sink(::open("/dev/null", O_WRONLY));
    ASSERT_GE(directory.get(), 0);
    ASSERT_GE(full.get(), 0);

    const std::string readFailure = messageOf(directory.get(), sink.get());
    EXPECT_TRUE(startsWith(readFailure, "Zwischendatei kann nicht gelesen werden: ")) << readFailure;

    const std::string noSpace = messageOf(input.get(), full.get());
    EXPECT_TRUE(startsWith(noSpace, "Ausgabedatei kann nicht geschrieben werden: ")) << noSpace;

    // The run before has moved the read position. Without going back, this one would meet the end
    // of the input at once and have no line to write.
    ASSERT_EQ(::lseek(input.get(), 0, SEEK_SET), 0);
    const std::string notWritable = messageOf(input.get(), readOnly.get());
    EXPECT_TRUE(startsWith(notWritable, "Ausgabedatei kann nicht geschrieben werden: ")) << notWritable;
}

}  // namespace

// What the pass reads must be what was written: as long, and without a zero byte (a file system that gives
// back zeros for what was written through the same descriptor); a byte 26 ends the output, not the check.
TEST(LinePass, ChecksThatItReadsWhatWasWritten)
{
    struct Case {
        std::string read;
        std::uint64_t written;
        bool differs;
    };
    // The first row holds 5 + 2 + 4 + 1 = 12 bytes, as many as written. The last row stops being
    // output at byte 26, its sixth byte, yet all 11 bytes count, so 6 written is a difference. A
    // single zero byte is enough even where the length is right.
    const Case cases[] = {
        {"<a />\r\n<b/>\n", 12, false},
        {"<a/>\n\x1a"
         "rest\n",
         11, false},
        {std::string(12, '\0'), 12, true},
        {std::string("<a/>\n<b\0/>\n", 11), 11, true},
        {"<a/>\n", 12, true},
        {"<a/>\n<b/>\n", 6, true},
        {"<a/>\n\x1a"
         "rest\n",
         6, true},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        writeFile(dir.path() / "in.xml", c.read);
        const Fd in(::open((dir.path() / "in.xml").c_str(), O_RDONLY));
        const Fd out(::open("/dev/null", O_WRONLY));
        const std::string message = thrownMessage<std::runtime_error>(
            [&] { engine::runLinePass(in.get(), out.get(), {}, "/t/k.xml_temp.xml", {}, c.written); });
        EXPECT_EQ(message, c.differs ? "Zwischendatei kann nicht gelesen werden: \"/t/k.xml_temp.xml\": Gelesen wird "
                                       "nicht, was geschrieben wurde"
                                     : "(nothing thrown)");
    }
}
