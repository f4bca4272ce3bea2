#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Bytes runLinePass reads per buffer; the output of each buffer is written before the next is read.
inline constexpr std::size_t linePassBufferSize = std::size_t{1} << 20;

// The line pass rewrites a text byte by byte, line by line:
// - lines end at LF or CR LF; any other CR is dropped;
// - byte 26 ends the text when it starts a line; inside a line it ends the line and the rest of that
//   raw line is skipped (a second 26 there ends the text);
// - in each line `" />` becomes `"/>`, then bytes 0..32 are cut from both ends;
// - every line is written with CR LF.
//
// Streaming core: feed input in pieces of any size; output is appended to `out`. Neither a whole line nor
// the whole input is ever held; only blanks that might still turn out to be trailing are kept back, and of
// those a long run of one byte takes constant room.
class LinePass {
public:
    // `drain`, if given, is called with the output so far while a long run of kept-back blanks is being
    // released, so that `out` stays bounded even then; it must consume `out` and clear it.
    explicit LinePass(std::function<void(std::string&)> drain = {});

    void feed(std::string_view input, std::string& out);
    void finish(std::string& out);          // end of input
    bool ended() const { return m_ended; }  // a byte 26 ended the text: the rest of the input is ignored

private:
    // How far the line's last content has come along `" />`.
    enum class CloseUp : unsigned char { None, Quote, QuoteBlank, QuoteBlankSlash };

    class NextByte;
    class NextCloseUp;

    const char* takeLines(const char* p, const char* end, NextByte& nextCarriageReturn, NextByte& nextTextEnd,
                          NextCloseUp& nextCloseUp, std::string& out);
    void takePiece(const char* begin, const char* end, NextByte& nextSlash, std::string& out);
    void takeByte(char c, std::string& out);
    static void appendClosedUp(const char* begin, const char* end, NextByte& nextSlash, std::string& out);
    void holdBlanks(const char* begin, const char* end);
    void holdRun(char byte, std::uint64_t count);
    void releaseBlanks(std::string& out);
    void dropBlanks();
    void drainIfFull(std::string& out);
    void endLine(std::string& out);

    std::function<void(std::string&)> m_drain;
    std::string m_held;                 // kept-back blanks, encoded as described at holdRun
    std::uint64_t m_heldTailCount = 0;  // length of the run of one byte that ends the kept-back blanks
    char m_heldTailByte = 0;
    bool m_heldTailEncoded = false;
    CloseUp m_closeUp = CloseUp::None;
    bool m_atLineStart = true;  // no raw byte of the current line has been seen yet
    bool m_inContent = false;   // the current line has shown a byte above 32
    bool m_skipping = false;    // after a 26 inside a line, up to the next LF
    bool m_ended = false;
};

// Whole pass from one open file descriptor to another, through large buffers.
// `checkpoint` is called once per buffer and may throw to abort.
// I/O failures throw files::FileError naming the intermediate or the output file, with the path given.
// Short writes and EINTR are handled.
// With `writtenBytes`, the input is checked to be what was written to it: that many bytes, none of them
// zero (the saved XML text holds none); otherwise the pass fails with files::readBackDiffers. Some file
// systems give back zeros, or less, for what was written through the same descriptor.
void runLinePass(int inFd, int outFd, const std::function<void()>& checkpoint = {}, std::string_view inPath = {},
                 std::string_view outPath = {}, std::optional<std::uint64_t> writtenBytes = std::nullopt);

}  // namespace engine
