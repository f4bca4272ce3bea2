#include "engine/LinePass.h"

#include "files/Descriptor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {

namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kTextEnd = '\x1a';
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kRunMark = '\xff';
constexpr std::size_t kEncodedRunSize = 2 + sizeof(std::uint64_t);
constexpr std::uint64_t kMinEncodedRun = 16;

bool isBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// One line of the fast path: where its LF is (end if it has none in [p, end)) and where its content starts
// (the first byte above 32, or the LF for a blank line). Both come from one scan.
struct LineSpan {
    const char* lineFeed;
    const char* first;
};

LineSpan scanLine(const char* p, const char* end)
{
    const char* first = nullptr;
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i thirtyTwo = _mm_set1_epi8(32);
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (first == nullptr) {
            // Saturating subtraction leaves zero exactly where a byte is 0..32.
            const __m128i blank = _mm_cmpeq_epi8(_mm_subs_epu8(bytes, thirtyTwo), _mm_setzero_si128());
            if (const unsigned content = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu)
                first = p + __builtin_ctz(content);
        }
        if (const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed)))) {
            const char* at = p + __builtin_ctz(feeds);
            return {at, first != nullptr && first < at ? first : at};
        }
    }
#endif
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* at = hit ? static_cast<const char*>(hit) : end;
    if (first == nullptr) {
        first = p;
        while (first < at && isBlank(*first))
            ++first;
    }
    return {at, std::min(first, at)};
}

#if defined(__SSE2__)
// 64 bytes as bit masks: bit i stands for byte i.
struct BlockMasks {
    std::uint64_t lineFeeds;
    std::uint64_t content;  // bytes above 32
};

BlockMasks classifyBlock(const char* p)
{
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i thirtyTwo = _mm_set1_epi8(32);
    std::uint64_t feeds = 0;
    std::uint64_t blanks = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const auto mask = [](__m128i hits) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)));
        };
        feeds |= mask(_mm_cmpeq_epi8(bytes, lineFeed)) << (16 * i);
        blanks |= mask(_mm_cmpeq_epi8(_mm_subs_epu8(bytes, thirtyTwo), _mm_setzero_si128())) << (16 * i);
    }
    return {feeds, ~blanks};
}
#endif

// The first `" />` that lies wholly in [p, end), or end.
const char* findCloseUp(const char* p, const char* end)
{
    if (end - p < 4)
        return end;
    const char* const lastStart = end - 4;
#if defined(__SSE2__)
    // " /" is rare in XML as libxml2 writes it (an empty element ends in "/>"), so its two bytes are the
    // filter and the quote before and the '>' after are checked for each hit.
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i slash = _mm_set1_epi8('/');
    for (; end - p >= 19; p += 16) {
        const auto at = [p](int offset) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset)); };
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at(1), blank), _mm_cmpeq_epi8(at(2), slash))));
        for (; hits != 0; hits &= hits - 1) {
            const char* hit = p + __builtin_ctz(hits);
            if (hit[0] == '"' && hit[3] == '>')
                return hit;
        }
    }
#endif
    for (; p <= lastStart; ++p) {
        if (p[0] == '"' && p[1] == ' ' && p[2] == '/' && p[3] == '>')
            return p;
    }
    return end;
}

}  // namespace

// Remembers where a byte occurs next in one fed input, so that a byte is searched for only once per
// occurrence instead of once per line: CR and 26 cost one memchr per feed in the usual case.
class LinePass::NextByte {
public:
    NextByte(char byte, const char* end) : m_byte(byte), m_end(end) {}

    const char* from(const char* p)
    {
        if (m_pos == nullptr || m_pos < p) {
            const void* hit = std::memchr(p, m_byte, static_cast<std::size_t>(m_end - p));
            m_pos = hit ? static_cast<const char*>(hit) : m_end;
        }
        return m_pos;
    }

private:
    char m_byte;
    const char* m_end;
    const char* m_pos = nullptr;
};

// The same for `" />`, which most files never hold: one search per fed input then answers every line.
class LinePass::NextCloseUp {
public:
    explicit NextCloseUp(const char* end) : m_end(end) {}

    const char* from(const char* p)
    {
        if (m_pos == nullptr || m_pos < p)
            m_pos = findCloseUp(p, m_end);
        return m_pos;
    }

private:
    const char* m_end;
    const char* m_pos = nullptr;
};

LinePass::LinePass(std::function<void(std::string&)> drain) : m_drain(std::move(drain)) {}

void LinePass::feed(std::string_view input, std::string& out)
{
    const char* p = input.data();
    const char* const end = p + input.size();
    NextByte nextLineFeed(kLineFeed, end);
    NextByte nextCarriageReturn(kCarriageReturn, end);
    NextByte nextTextEnd(kTextEnd, end);
    NextByte nextSlash('/', end);
    NextCloseUp nextCloseUp(end);

    while (p < end && !m_ended) {
        if (m_atLineStart && !m_skipping) {
            p = takeLines(p, end, nextCarriageReturn, nextTextEnd, nextCloseUp, out);
            if (p == end)
                return;
        }
        if (m_skipping) {
            const char* lineFeed = nextLineFeed.from(p);
            if (nextTextEnd.from(p) < lineFeed) {
                m_ended = true;
                return;
            }
            if (lineFeed == end)
                return;
            p = lineFeed + 1;
            m_skipping = false;
            m_atLineStart = true;
            continue;
        }
        if (m_atLineStart) {
            if (*p == kTextEnd) {
                m_ended = true;
                return;
            }
            m_atLineStart = false;
        }

        const char* stop = std::min({nextLineFeed.from(p), nextCarriageReturn.from(p), nextTextEnd.from(p)});
        takePiece(p, stop, nextSlash, out);
        if (stop == end)
            return;
        p = stop + 1;
        switch (*stop) {
        case kLineFeed: endLine(out); break;
        case kCarriageReturn:
            // CR LF ends a line just as the LF alone would once the CR is dropped, and every other CR is
            // dropped anyway; so no CR needs to wait for its successor, not even at a buffer's end.
            break;
        default:  // kTextEnd
            endLine(out);
            m_skipping = true;
            break;
        }
    }
}

void LinePass::finish(std::string& out)
{
    // A line cut short by a 26 has been written already, and a line made only of dropped CRs still counts.
    if (!m_atLineStart)
        endLine(out);
}

// The fast path for the usual line: whole in this input, ended by LF, no 26 in it and no CR inside its
// content. Such lines go out at once, without any state kept between bytes; the first other line is left
// to the byte-exact path. Returns where that line starts.
//
// The input is classified 64 bytes at a time into two bit masks, LFs and content bytes (above 32); the
// lines inside a block then cost a few bit operations each, and a line reaching over a block boundary
// carries its first and last content byte along. The last bytes, less than a block, go line by line.
const char* LinePass::takeLines(const char* p, const char* end, NextByte& nextCarriageReturn, NextByte& nextTextEnd,
                                NextCloseUp& nextCloseUp, std::string& out)
{
    // Writes the content [first, last) of the line ending at lineFeed, or returns false for a line the
    // fast path must leave alone.
    const auto emitLine = [&](const char* lineStart, const char* lineFeed, const char* first, const char* last) {
        if (nextTextEnd.from(lineStart) < lineFeed)
            return false;
        // A CR among the blanks at either end goes with them; one inside the content must be dropped there.
        if (first < last && nextCarriageReturn.from(first) < last)
            return false;
        // A `" />` lies wholly in the content or wholly outside it: its ends are no blanks and no LF.
        const char* from = first;
        for (const char* hit = nextCloseUp.from(from); hit < last; hit = nextCloseUp.from(from)) {
            out.append(from, static_cast<std::size_t>(hit + 1 - from));
            from = hit + 2;
        }
        out.append(from, static_cast<std::size_t>(last - from));
        out.push_back('\r');  // two stores; an append of two bytes would be a call to memcpy
        out.push_back('\n');
        return true;
    };

#if defined(__SSE2__)
    const char* first = nullptr;  // the current line's first content byte, once seen
    const char* last = nullptr;   // just after its last content byte seen so far
    for (const char* base = p; end - base >= 64; base += 64) {
        const BlockMasks block = classifyBlock(base);
        // The current line starts in this block or, reaching over, in an earlier one.
        unsigned at = p > base ? static_cast<unsigned>(p - base) : 0;
        while (at < 64) {
            const std::uint64_t rest = ~std::uint64_t{0} << at;
            const std::uint64_t feeds = block.lineFeeds & rest;
            const std::uint64_t beforeFeed = feeds ? (feeds & (~feeds + 1)) - 1 : ~std::uint64_t{0};
            if (const std::uint64_t content = block.content & rest & beforeFeed) {
                if (first == nullptr)
                    first = base + __builtin_ctzll(content);
                last = base + 64 - __builtin_clzll(content);
            }
            if (feeds == 0)
                break;  // the line goes on in the next block
            const unsigned feedAt = static_cast<unsigned>(__builtin_ctzll(feeds));
            const char* const lineFeed = base + feedAt;
            if (first == nullptr)
                first = last = lineFeed;
            if (!emitLine(p, lineFeed, first, last))
                return p;
            p = lineFeed + 1;
            first = last = nullptr;
            at = feedAt + 1;
        }
    }
#endif
    for (;;) {
        const auto [lineFeed, first] = scanLine(p, end);
        if (lineFeed == end)
            return p;
        const char* last = lineFeed;
        while (last > first && isBlank(last[-1]))
            --last;
        if (!emitLine(p, lineFeed, first, last))
            return p;
        p = lineFeed + 1;
    }
}

// Takes a stretch of one line that holds no LF, CR or 26. The bulk of it is copied in one go; only the
// first bytes (finishing a `" />` begun in an earlier stretch) go byte by byte.
void LinePass::takePiece(const char* p, const char* end, NextByte& nextSlash, std::string& out)
{
    while (p < end && m_closeUp != CloseUp::None)
        takeByte(*p++, out);
    if (!m_inContent) {
        while (p < end && isBlank(*p))
            ++p;
    }
    const char* last = end;
    while (last > p && isBlank(last[-1]))
        --last;
    if (last == p) {
        if (m_inContent)
            holdBlanks(p, end);
        return;
    }

    if (!m_held.empty())
        releaseBlanks(out);
    m_inContent = true;

    // A stretch may stop in the middle of `" />`; keep back what the next stretch has to confirm.
    const char* copyEnd = last;
    CloseUp next = CloseUp::None;
    if (last == end && last - p >= 3 && last[-3] == '"' && last[-2] == ' ' && last[-1] == '/') {
        copyEnd = last - 2;
        next = CloseUp::QuoteBlankSlash;
    } else if (last[-1] == '"') {
        if (last == end)
            next = CloseUp::Quote;
        else if (end - last == 1 && *last == ' ')
            next = CloseUp::QuoteBlank;
    }
    appendClosedUp(p, copyEnd, nextSlash, out);
    holdBlanks(last, end);
    m_closeUp = next;
}

// The slow path, for bytes that may continue a `" />` across stretches.
void LinePass::takeByte(char c, std::string& out)
{
    switch (m_closeUp) {
    case CloseUp::None: break;
    case CloseUp::Quote:
        m_closeUp = CloseUp::None;
        if (c == ' ') {
            // The blank is held like any other until `/` turns up.
            holdRun(c, 1);
            m_closeUp = CloseUp::QuoteBlank;
            return;
        }
        break;
    case CloseUp::QuoteBlank:
        m_closeUp = CloseUp::None;
        if (c == '/') {
            dropBlanks();
            m_closeUp = CloseUp::QuoteBlankSlash;
            return;
        }
        break;
    case CloseUp::QuoteBlankSlash:
        m_closeUp = CloseUp::None;
        if (c == '>') {
            out += "/>";
            return;
        }
        out += " /";
        break;
    }

    if (isBlank(c)) {
        if (m_inContent)
            holdRun(c, 1);
        return;
    }
    releaseBlanks(out);
    out += c;
    m_inContent = true;
    if (c == '"')
        m_closeUp = CloseUp::Quote;
}

// `[p, end)` is known to have content on both sides, so a match never needs bytes from outside it.
// '/' is the rarest byte of `" />` in typical XML, so it is the one searched for.
void LinePass::appendClosedUp(const char* p, const char* end, NextByte& nextSlash, std::string& out)
{
    const char* copyFrom = p;
    if (end - p >= 4) {
        const char* cur = p + 2;
        const char* const limit = end - 1;  // a '/' needs its '>' inside the stretch
        for (const char* slash = nextSlash.from(cur); slash < limit; slash = nextSlash.from(cur)) {
            if (slash[-2] == '"' && slash[-1] == ' ' && slash[1] == '>') {
                out.append(copyFrom, static_cast<std::size_t>(slash - 1 - copyFrom));
                copyFrom = slash;
                cur = slash + 2;
            } else {
                cur = slash + 1;
            }
        }
    }
    out.append(copyFrom, static_cast<std::size_t>(end - copyFrom));
}

void LinePass::holdBlanks(const char* p, const char* end)
{
    while (p < end) {
        const char* runEnd = p + 1;
        while (runEnd < end && *runEnd == *p)
            ++runEnd;
        holdRun(*p, static_cast<std::uint64_t>(runEnd - p));
        p = runEnd;
    }
}

// Held blanks are bytes 0..32, so a byte above 32 is free to mark an encoded run: kRunMark, the byte, and
// its count. Runs shorter than kMinEncodedRun stay as they are, so the encoding never needs more room than
// the bytes themselves, and a run of one byte of any length needs constant room, even when it arrives one
// byte per feed.
void LinePass::holdRun(char byte, std::uint64_t count)
{
    const bool continuesTail = !m_held.empty() && byte == m_heldTailByte;
    const std::uint64_t tailCount = continuesTail ? m_heldTailCount + count : count;
    if (tailCount < kMinEncodedRun) {
        m_held.append(static_cast<std::size_t>(count), byte);
        m_heldTailEncoded = false;
    } else if (continuesTail && m_heldTailEncoded) {
        std::memcpy(m_held.data() + m_held.size() - sizeof tailCount, &tailCount, sizeof tailCount);
    } else {
        if (continuesTail)
            m_held.resize(m_held.size() - static_cast<std::size_t>(m_heldTailCount));
        m_held += kRunMark;
        m_held += byte;
        char encodedCount[sizeof tailCount];
        std::memcpy(encodedCount, &tailCount, sizeof tailCount);
        m_held.append(encodedCount, sizeof encodedCount);
        m_heldTailEncoded = true;
    }
    m_heldTailByte = byte;
    m_heldTailCount = tailCount;
}

void LinePass::releaseBlanks(std::string& out)
{
    const char* p = m_held.data();
    const char* const end = p + m_held.size();
    while (p < end) {
        const void* mark = std::memchr(p, kRunMark, static_cast<std::size_t>(end - p));
        const char* plainEnd = mark ? static_cast<const char*>(mark) : end;
        while (p < plainEnd) {
            const auto chunk = std::min(static_cast<std::size_t>(plainEnd - p), linePassBufferSize);
            out.append(p, chunk);
            p += chunk;
            drainIfFull(out);
        }
        if (p == end)
            break;
        const char byte = p[1];
        std::uint64_t left = 0;
        std::memcpy(&left, p + 2, sizeof left);
        p += kEncodedRunSize;
        while (left > 0) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, linePassBufferSize));
            out.append(chunk, byte);
            left -= chunk;
            drainIfFull(out);
        }
    }
    dropBlanks();
}

void LinePass::dropBlanks()
{
    m_held.clear();
    m_heldTailCount = 0;
    m_heldTailEncoded = false;
}

void LinePass::drainIfFull(std::string& out)
{
    if (m_drain && out.size() >= linePassBufferSize)
        m_drain(out);
}

void LinePass::endLine(std::string& out)
{
    if (m_closeUp == CloseUp::QuoteBlankSlash)
        out += " /";
    m_closeUp = CloseUp::None;
    dropBlanks();
    m_inContent = false;
    m_atLineStart = true;
    out += kLineEnd;
}

void runLinePass(int inFd, int outFd, const std::function<void()>& checkpoint, std::string_view inPath,
                 std::string_view outPath, std::optional<std::uint64_t> writtenBytes)
{
    const auto write = [outFd, outPath](std::string_view bytes) {
        files::writeAll(outFd, bytes, files::Failure::WriteOutput, outPath);
    };
    // No larger than the saved file needs: a small target's run would otherwise spend more on touching the
    // buffers' pages than on its whole line pass.
    const std::size_t bufferSize = files::readBufferSize(inFd, linePassBufferSize);
    std::string out;
    // A buffer of LFs doubles in size; with room for that the write buffer does not reallocate in practice.
    out.reserve(2 * bufferSize + 64);
    LinePass pass([&write](std::string& pending) {
        write(pending);
        pending.clear();
    });
    const std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(bufferSize);

    std::uint64_t read = 0;
    // Where the text is checked, it is read to its end also after a byte 26 has ended the pass.
    while (!pass.ended() || writtenBytes) {
        if (checkpoint)
            checkpoint();
        const std::size_t n = files::readSome(inFd, in.get(), bufferSize, files::Failure::ReadIntermediate, inPath);
        if (n == 0)
            break;
        read += n;
        if (writtenBytes && (read > *writtenBytes || std::memchr(in.get(), '\0', n)))
            throw files::FileError(files::Failure::ReadIntermediate, inPath, files::readBackDiffers);
        if (pass.ended())
            continue;
        pass.feed(std::string_view(in.get(), n), out);
        write(out);
        out.clear();
    }
    if (writtenBytes && read != *writtenBytes)
        throw files::FileError(files::Failure::ReadIntermediate, inPath, files::readBackDiffers);
    pass.finish(out);
    write(out);
}

}  // namespace engine
