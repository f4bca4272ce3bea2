// Fuzzes the line pass: the streaming core, fed in pieces that the input chooses, against a plain model of
// the rules that holds whole lines in memory. (The pass between files wraps this core in a read loop with
// buffers of a megabyte each; allocating those per input would make fuzzing a hundred times slower, and
// LinePassTest covers that loop.)
//
// Input: byte 0 chooses the piece sizes; the rest is the text.
#include "engine/LinePass.h"

#include "FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr char kTextEnd = '\x1a';

bool isBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

struct Model {
    std::string output;
    bool ended = false;
};

// One raw line (up to an LF, without it) as the rules turn it into an output line.
std::string modelLine(std::string_view raw)
{
    std::string line;
    for (char c : raw)
        if (c != '\r')
            line += c;
    std::string closed;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 4, "\" />") == 0) {
            closed += "\"/>";
            i += 3;
        } else {
            closed += line[i];
        }
    }
    std::size_t begin = 0;
    std::size_t end = closed.size();
    while (begin < end && isBlank(closed[begin]))
        ++begin;
    while (end > begin && isBlank(closed[end - 1]))
        --end;
    return closed.substr(begin, end - begin) + "\r\n";
}

// Splits at LF first; a final piece without LF is a line when it is not empty.
Model model(std::string_view text)
{
    Model result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lineFeed = text.find('\n', start);
        const std::size_t stop = lineFeed == std::string_view::npos ? text.size() : lineFeed;
        const std::string_view raw = text.substr(start, stop - start);
        if (!raw.empty() && raw.front() == kTextEnd) {
            result.ended = true;
            return result;
        }
        const std::size_t textEnd = raw.find(kTextEnd);
        result.output += modelLine(raw.substr(0, textEnd));
        if (textEnd != std::string_view::npos && raw.find(kTextEnd, textEnd + 1) != std::string_view::npos) {
            result.ended = true;
            return result;
        }
        start = stop + 1;
    }
    return result;
}

// Piece sizes from a small generator seeded by the input, so a failure replays exactly.
class Pieces {
public:
    explicit Pieces(std::uint8_t seed) : m_state(seed * 2654435761u + 1) {}
    std::size_t next()
    {
        m_state = m_state * 1103515245u + 12345u;
        const unsigned pick = (m_state >> 16) & 0xFF;
        if (pick < 8)
            return 0;  // an empty piece is allowed
        if (pick < 200)
            return 1 + pick % 5;
        return 1 + pick;
    }

private:
    std::uint32_t m_state;
};

std::string streamed(std::string_view text, std::uint8_t seed, bool& ended)
{
    engine::LinePass pass;
    std::string out;
    Pieces pieces(seed);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t size = std::min(pieces.next(), text.size() - at);
        pass.feed(text.substr(at, size), out);
        at += size;
    }
    pass.finish(out);
    ended = pass.ended();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Model expected = model(text);

    bool ended = false;
    FUZZ_CHECK_EQ(streamed(text, control, ended), expected.output);
    FUZZ_CHECK(ended == expected.ended);
    return 0;
}
