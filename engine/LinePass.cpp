#include "engine/LinePass.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace engine {

namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kTextEnd = '\x1a';
constexpr std::string_view kLineEnd = "\r\n";

bool isBlank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

// Remembers where a byte occurs next in one input piece, so each rare byte (CR, 26) costs a single memchr
// per piece rather than one per line.
class NextByte {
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

// strerror is not thread-safe, and the pass may run on a worker thread.
std::string describeErrno(int error)
{
    return std::system_category().message(error);
}

std::size_t readSome(int fd, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw std::runtime_error("Zwischendatei kann nicht gelesen werden: " + describeErrno(errno));
    }
}

void writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Ausgabedatei kann nicht geschrieben werden: " + describeErrno(errno));
        }
        // A zero-byte write would otherwise spin forever.
        if (n == 0)
            throw std::runtime_error("Ausgabedatei kann nicht geschrieben werden: " + describeErrno(EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

LinePass::LinePass(std::function<void(std::string&)> drain) : m_drain(std::move(drain)) {}

void LinePass::feed(std::string_view input, std::string& out)
{
    const char* p = input.data();
    const char* const end = p + input.size();
    NextByte nextLineFeed(kLineFeed, end);
    NextByte nextCarriageReturn(kCarriageReturn, end);
    NextByte nextTextEnd(kTextEnd, end);

    while (p < end && !m_ended) {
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
        takePiece(p, stop, out);
        if (stop == end)
            return;
        p = stop + 1;
        switch (*stop) {
        case kLineFeed:
            endLine(out);
            break;
        case kCarriageReturn:
            // CR LF ends a line just as the LF alone would once the CR is dropped, and every other CR is
            // dropped anyway; so no CR needs to wait for its successor, not even at a buffer's end.
            break;
        default: // kTextEnd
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

// Takes a stretch of one line that holds no LF, CR or 26. The bulk of it is copied in one go; only the
// first bytes (finishing a `" />` begun in an earlier stretch) go byte by byte.
void LinePass::takePiece(const char* p, const char* end, std::string& out)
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
    appendClosedUp(p, copyEnd, out);
    holdBlanks(last, end);
    m_closeUp = next;
}

// The slow path, for bytes that may continue a `" />` across stretches.
void LinePass::takeByte(char c, std::string& out)
{
    switch (m_closeUp) {
    case CloseUp::None:
        break;
    case CloseUp::Quote:
        m_closeUp = CloseUp::None;
        if (c == ' ') {
            // The blank is held like any other until `/` turns up.
            holdBlanks(&c, &c + 1);
            m_closeUp = CloseUp::QuoteBlank;
            return;
        }
        break;
    case CloseUp::QuoteBlank:
        m_closeUp = CloseUp::None;
        if (c == '/') {
            m_heldBlanks.clear();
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
            holdBlanks(&c, &c + 1);
        return;
    }
    releaseBlanks(out);
    out += c;
    m_inContent = true;
    if (c == '"')
        m_closeUp = CloseUp::Quote;
}

// `[p, end)` is known to have content on both sides, so a match never needs bytes from outside it.
void LinePass::appendClosedUp(const char* p, const char* end, std::string& out)
{
    const char* copyFrom = p;
    if (end - p >= 4) {
        // '/' is the rarest byte of `" />` in typical XML, so it is the one searched for.
        const char* cur = p + 2;
        const char* const limit = end - 1;
        while (cur < limit) {
            const void* hit = std::memchr(cur, '/', static_cast<std::size_t>(limit - cur));
            if (!hit)
                break;
            const char* slash = static_cast<const char*>(hit);
            if (slash[-2] == '"' && slash[-1] == ' ' && slash[1] == '>') {
                out.append(copyFrom, slash - 1);
                copyFrom = slash;
                cur = slash + 2;
            } else {
                cur = slash + 1;
            }
        }
    }
    out.append(copyFrom, end);
}

// Held as runs so that even a huge run of one blank byte costs constant memory.
void LinePass::holdBlanks(const char* p, const char* end)
{
    while (p < end) {
        const auto byte = static_cast<unsigned char>(*p);
        const char* runEnd = p + 1;
        while (runEnd < end && *runEnd == *p)
            ++runEnd;
        const auto count = static_cast<std::uint64_t>(runEnd - p);
        if (!m_heldBlanks.empty() && m_heldBlanks.back().byte == byte)
            m_heldBlanks.back().count += count;
        else
            m_heldBlanks.push_back({byte, count});
        p = runEnd;
    }
}

void LinePass::releaseBlanks(std::string& out)
{
    for (const BlankRun& run : m_heldBlanks) {
        std::uint64_t left = run.count;
        while (left > 0) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, linePassBufferSize));
            out.append(chunk, static_cast<char>(run.byte));
            left -= chunk;
            if (m_drain && out.size() >= linePassBufferSize)
                m_drain(out);
        }
    }
    m_heldBlanks.clear();
}

void LinePass::endLine(std::string& out)
{
    if (m_closeUp == CloseUp::QuoteBlankSlash)
        out += " /";
    m_closeUp = CloseUp::None;
    m_heldBlanks.clear();
    m_inContent = false;
    m_atLineStart = true;
    out += kLineEnd;
}

void runLinePass(int inFd, int outFd, const std::function<void()>& checkpoint)
{
    std::string out;
    // A buffer of LFs doubles in size; the extra room keeps the write buffer from ever reallocating.
    out.reserve(2 * linePassBufferSize + 64);
    LinePass pass([outFd](std::string& pending) {
        writeAll(outFd, pending);
        pending.clear();
    });
    std::string in(linePassBufferSize, '\0');

    while (!pass.ended()) {
        if (checkpoint)
            checkpoint();
        const std::size_t n = readSome(inFd, in.data(), in.size());
        if (n == 0)
            break;
        pass.feed(std::string_view(in.data(), n), out);
        writeAll(outFd, out);
        out.clear();
    }
    pass.finish(out);
    writeAll(outFd, out);
}

} // namespace engine
