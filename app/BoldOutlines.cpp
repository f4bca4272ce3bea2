/*
 * Rebuilds a TrueType font in memory with thicker strokes. boldOutlines() reads the table
 * directory and the glyph offsets, passes each simple glyph through readSimpleGlyph(), embolden()
 * and writeSimpleGlyph(), and then lays out a new file with fresh offsets and checksums. Composite
 * glyphs are copied with only their boxes changed, because they refer to their parts by glyph
 * index and the indices stay the same. Input refused on the way gives an empty array, not a
 * half-built font.
 */
#include "app/BoldOutlines.h"

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app {

namespace {

// Reads big-endian words from a byte range; any read past its end marks the reader as failed.
class Reader {
public:
    Reader(const QByteArray& bytes, qsizetype at, qsizetype end) : m_bytes(bytes), m_at(at), m_end(end) {}

    bool failed() const { return m_failed; }
    qsizetype at() const { return m_at; }
    void skip(qsizetype count) { take(count); }

    quint8 byte()
    {
        const qsizetype at = take(1);
        return m_failed ? 0 : quint8(m_bytes[at]);
    }
    quint16 word()
    {
        const qsizetype at = take(2);
        return m_failed ? 0 : qFromBigEndian<quint16>(m_bytes.constData() + at);
    }
    qint16 signedWord() { return qint16(word()); }
    quint32 longWord()
    {
        const qsizetype at = take(4);
        return m_failed ? 0 : qFromBigEndian<quint32>(m_bytes.constData() + at);
    }

private:
    // Every read goes through here. The count is compared with the bytes left, so no sum can
    // overflow, and after one failure every later read gives 0; callers may read a run of values
    // and test failed() once.
    qsizetype take(qsizetype count)
    {
        if (m_failed || count < 0 || count > m_end - m_at) {
            m_failed = true;
            return 0;
        }
        const qsizetype at = m_at;
        m_at += count;
        return at;
    }

    const QByteArray& m_bytes;
    qsizetype m_at;
    qsizetype m_end;
    bool m_failed = false;
};

void appendWord(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToBigEndian<quint16>(value, bytes);
    out.append(bytes, 2);
}
void appendLongWord(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToBigEndian<quint32>(value, bytes);
    out.append(bytes, 4);
}
void padToFour(QByteArray& out)
{
    while (out.size() % 4)
        out.append('\0');
}

struct Point {
    double x = 0;
    double y = 0;
};

// contourEnds holds each contour's last point index, so {3, 7} means two contours of four points.
// points and onCurve run in parallel, and the coordinates stay fractional until writeSimpleGlyph()
// rounds them.
struct SimpleGlyph {
    std::vector<quint16> contourEnds;
    QByteArray instructions;
    std::vector<quint8> onCurve;  // 1 for a point on the outline, 0 for a control point
    std::vector<Point> points;
    bool overlaps = false;  // the first flag's OVERLAP_SIMPLE, kept for renderers that look at it
};

constexpr quint8 kOnCurve = 0x01, kXShort = 0x02, kYShort = 0x04, kRepeat = 0x08, kXSameOrPositive = 0x10,
                 kYSameOrPositive = 0x20, kOverlapSimple = 0x40;

std::optional<SimpleGlyph> readSimpleGlyph(const QByteArray& font, qsizetype at, qsizetype end)
{
    Reader in(font, at, end);
    const int contours = in.signedWord();
    in.skip(8);  // the bounding box, computed anew
    SimpleGlyph glyph;
    for (int i = 0; i < contours; ++i) {
        glyph.contourEnds.push_back(in.word());
        // The point count comes from the last end, so a higher one before it would index past the
        // points. Equal ends pass and make an empty contour.
        if (i > 0 && glyph.contourEnds[i] < glyph.contourEnds[i - 1])
            return std::nullopt;
    }
    const quint16 instructionLength = in.word();
    const qsizetype instructionsAt = in.at();
    in.skip(instructionLength);
    if (in.failed() || glyph.contourEnds.empty())
        return std::nullopt;
    glyph.instructions = font.mid(instructionsAt, instructionLength);
    const std::size_t count = std::size_t(glyph.contourEnds.back()) + 1;
    std::vector<quint8> flags;
    while (flags.size() < count && !in.failed()) {
        const quint8 flag = in.byte();
        flags.push_back(flag);
        // The flag is stored once with a count: a count of 3 stands for four points in all.
        if (flag & kRepeat) {
            for (int repeat = in.byte(); repeat > 0 && flags.size() < count; --repeat)
                flags.push_back(flag);
        }
    }
    glyph.points.resize(count);
    const auto readCoordinates = [&](quint8 shortBit, quint8 sameOrPositiveBit, double Point::*axis) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const quint8 flag = flags[i];
            // Coordinates are steps from the previous point. A short step is one byte with its
            // sign in the second bit; without the short bit, the second bit means "same value, no
            // bytes", and its absence a signed word.
            if (flag & shortBit)
                value += (flag & sameOrPositiveBit) ? in.byte() : -int(in.byte());
            else if (!(flag & sameOrPositiveBit))
                value += in.signedWord();
            glyph.points[i].*axis = value;
        }
    };
    // After a failed read there may be fewer flags than points, and readCoordinates() would index
    // past them.
    if (in.failed())
        return std::nullopt;
    readCoordinates(kXShort, kXSameOrPositive, &Point::x);
    readCoordinates(kYShort, kYSameOrPositive, &Point::y);
    if (in.failed())
        return std::nullopt;
    for (const quint8 flag : flags)
        glyph.onCurve.push_back(flag & kOnCurve);
    glyph.overlaps = flags.front() & kOverlapSimple;
    return glyph;
}

// Twice the signed area of the outline's point polygons: below zero for TrueType's clockwise outer contours.
double signedArea(const SimpleGlyph& glyph)
{
    double area = 0;
    std::size_t first = 0;
    for (const quint16 end : glyph.contourEnds) {
        for (std::size_t i = first; i <= end; ++i) {
            const Point& p = glyph.points[i];
            const Point& next = glyph.points[i == end ? first : i + 1];
            // A counter-clockwise unit square sums to 2; run the other way it gives -2.
            area += p.x * next.y - next.x * p.y;
        }
        first = std::size_t(end) + 1;
    }
    return area;
}

// Moves every point outwards, along the bisector of its two edges, by half the growth, and then the whole
// outline right and up by the other half: FreeType's way of emboldening an outline, done once here. A
// point at a sharp turn moves no more than its shorter edge allows, so thin parts do not fold over.
void embolden(SimpleGlyph& glyph, double xGrowth, double yGrowth)
{
    const double area = signedArea(glyph);
    // Without a direction there is no telling outside from inside, so the outline stays as it is.
    if (area == 0)
        return;
    // One direction serves all contours: a hole runs against its outer contour, so the same rule
    // moves its points into the hole and thickens the stroke.
    const bool clockwise = area < 0;
    const double xHalf = xGrowth / 2, yHalf = yGrowth / 2;
    // A copy, because each point's shift is worked out from its neighbours' old places.
    std::vector<Point> moved = glyph.points;
    std::size_t first = 0;
    for (const quint16 end : glyph.contourEnds) {
        const std::size_t size = std::size_t(end) + 1 - first;
        const auto at = [&](std::size_t i, std::ptrdiff_t step) {
            return first + (i - first + size + std::size_t(step)) % size;
        };
        for (std::size_t i = first; i <= end; ++i) {
            const Point p = glyph.points[i];
            // The nearest points before and after that lie elsewhere: a doubled point moves with its twin.
            std::size_t before = at(i, -1), after = at(i, 1);
            // The limit on k ends the search in a contour whose points all coincide; its edges
            // have no length, and it is left unmoved below.
            for (std::size_t k = 1; k < size && glyph.points[before].x == p.x && glyph.points[before].y == p.y; ++k)
                before = at(before, -1);
            for (std::size_t k = 1; k < size && glyph.points[after].x == p.x && glyph.points[after].y == p.y; ++k)
                after = at(after, 1);
            Point in{p.x - glyph.points[before].x, p.y - glyph.points[before].y};
            Point out{glyph.points[after].x - p.x, glyph.points[after].y - p.y};
            const double inLength = std::hypot(in.x, in.y), outLength = std::hypot(out.x, out.y);
            if (inLength == 0 || outLength == 0)
                continue;
            in = {in.x / inLength, in.y / inLength};
            out = {out.x / outLength, out.y / outLength};
            Point shift;
            // The cosine of the turn: 1 straight on, 0 at a right angle, near -1 at a reversal.
            // The test below keeps d above 0.0625 for the divisions.
            const double turn = in.x * out.x + in.y * out.y;
            if (turn > -0.9375) {  // no shift where the outline turns back on itself
                const double d = 1 + turn;
                // The sum of the two edges' normals, its signs set by the direction below;
                // dividing by d evens out its length. A clockwise square from 0 to 100 with growth
                // 20 is shifted by 10 at its upper right corner and by -10 at its lower left one,
                // and so ends up from 0 to 120.
                shift = {in.y + out.y, in.x + out.x};
                // The sine of the turn, positive after the sign change where the ink has a hollow
                // corner; with positive growth the limit applies only there. With q and d at 1,
                // half growth 10 and a shorter edge of 4, the factor is 4, not 10.
                double q = out.x * in.y - out.y * in.x;
                if (clockwise) {
                    shift.x = -shift.x;
                    q = -q;
                } else {
                    shift.y = -shift.y;
                }
                const double shorter = std::min(inLength, outLength);
                shift.x *= (xHalf * q <= shorter * d) ? xHalf / d : shorter / q;
                shift.y *= (yHalf * q <= shorter * d) ? yHalf / d : shorter / q;
            }
            moved[i] = {p.x + xHalf + shift.x, p.y + yHalf + shift.y};
        }
        first = std::size_t(end) + 1;
    }
    glyph.points = std::move(moved);
}

// Needs at least one point, which readSimpleGlyph() ensures. The box is taken from the rounded
// points, control points included, so it fits what is stored.
QByteArray writeSimpleGlyph(const SimpleGlyph& glyph)
{
    std::vector<int> xs, ys;
    for (const Point& p : glyph.points) {
        xs.push_back(std::clamp(int(std::lround(p.x)), -32768, 32767));
        ys.push_back(std::clamp(int(std::lround(p.y)), -32768, 32767));
    }
    QByteArray out;
    appendWord(out, quint16(glyph.contourEnds.size()));
    appendWord(out, quint16(qint16(*std::min_element(xs.begin(), xs.end()))));
    appendWord(out, quint16(qint16(*std::min_element(ys.begin(), ys.end()))));
    appendWord(out, quint16(qint16(*std::max_element(xs.begin(), xs.end()))));
    appendWord(out, quint16(qint16(*std::max_element(ys.begin(), ys.end()))));
    for (const quint16 end : glyph.contourEnds)
        appendWord(out, end);
    appendWord(out, quint16(glyph.instructions.size()));
    out.append(glyph.instructions);
    // Every coordinate as a two-byte step from the one before: larger than the font's packing, and simple.
    for (std::size_t i = 0; i < glyph.onCurve.size(); ++i)
        out.append(char((glyph.onCurve[i] ? kOnCurve : 0) | (i == 0 && glyph.overlaps ? kOverlapSimple : 0)));
    // All x steps come before the y steps, the first counted from 0: 10, 25, 25 is stored as 10,
    // 15, 0.
    for (const std::vector<int>* axis : {&xs, &ys}) {
        int last = 0;
        for (const int value : *axis) {
            appendWord(out, quint16(qint16(value - last)));
            last = value;
        }
    }
    return out;
}

struct TableRecord {
    qsizetype offset = 0;
    qsizetype length = 0;
};

quint32 checksum(const QByteArray& table)
{
    // Pads a copy, so the caller's table keeps its true length for the directory.
    QByteArray padded = table;
    padToFour(padded);
    quint32 sum = 0;
    for (qsizetype i = 0; i < padded.size(); i += 4)
        sum += qFromBigEndian<quint32>(padded.constData() + i);
    return sum;
}

}  // namespace

QByteArray boldOutlines(const QByteArray& font, double xGrowth, double yGrowth)
{
    Reader directory(font, 0, font.size());
    const quint32 version = directory.longWord();
    const int tableCount = directory.word();
    directory.skip(6);
    std::map<std::string, TableRecord> tables;
    for (int i = 0; i < tableCount && !directory.failed(); ++i) {
        std::string tag;
        for (int k = 0; k < 4; ++k)
            tag += char(directory.byte());
        directory.skip(4);  // its checksum, computed anew
        // Braces evaluate from left to right, so the offset is read before the length, as they lie
        // in the file.
        const TableRecord record{qsizetype(directory.longWord()), qsizetype(directory.longWord())};
        if (record.offset > font.size() || record.length > font.size() - record.offset)
            return {};
        tables[tag] = record;
    }
    // The count() tests come first because operator[] would add an empty table. The lengths cover
    // the fields used below, up to byte 51 of head and byte 5 of maxp.
    if (directory.failed() || version != 0x00010000 || !tables.count("head") || !tables.count("maxp") ||
        !tables.count("loca") || !tables.count("glyf") || tables["head"].length < 54 || tables["maxp"].length < 6)
        return {};

    const TableRecord head = tables["head"], loca = tables["loca"], glyf = tables["glyf"];
    const bool longOffsets = qFromBigEndian<qint16>(font.constData() + head.offset + 50) != 0;
    const int glyphCount = qFromBigEndian<quint16>(font.constData() + tables["maxp"].offset + 4);
    Reader offsets(font, loca.offset, loca.offset + loca.length);
    std::vector<qsizetype> starts;
    // One entry more than there are glyphs: each glyph ends where the next one starts. Short
    // entries hold half the offset, so 50 means byte 100.
    for (int i = 0; i <= glyphCount; ++i)
        starts.push_back(longOffsets ? qsizetype(offsets.longWord()) : 2 * qsizetype(offsets.word()));
    if (offsets.failed())
        return {};

    QByteArray newGlyf, newLoca;
    for (int i = 0; i < glyphCount; ++i) {
        // Noted before the glyph is added; a glyph without an outline thereby gets the same offset
        // as the next, which marks it as empty.
        appendLongWord(newLoca, quint32(newGlyf.size()));
        const qsizetype start = starts[i], end = starts[i + 1];
        if (end <= start)
            continue;  // a glyph without an outline, such as the space
        if (end > glyf.length || end - start < 10)
            return {};  // past the table, or shorter than a glyph's header
        const qsizetype at = glyf.offset + start;
        const int contours = qFromBigEndian<qint16>(font.constData() + at);
        if (contours > 0) {
            std::optional<SimpleGlyph> glyph = readSimpleGlyph(font, at, glyf.offset + end);
            if (!glyph)
                return {};
            embolden(*glyph, xGrowth, yGrowth);
            newGlyf.append(writeSimpleGlyph(*glyph));
        } else {
            // A composite glyph is drawn from its emboldened parts; its box grows with them.
            QByteArray composite = font.mid(at, end - start);
            if (composite.size() >= 10) {
                // Bytes 6 and 8 of the header are the right and upper limits. The left and lower
                // ones stay, because the growth leaves those edges in place.
                for (const auto& [field, growth] : {std::pair{6, xGrowth}, std::pair{8, yGrowth}}) {
                    const int grown = qFromBigEndian<qint16>(composite.constData() + field) + int(std::lround(growth));
                    qToBigEndian<qint16>(qint16(std::min(grown, 32767)), composite.data() + field);
                }
            }
            newGlyf.append(composite);
        }
        padToFour(newGlyf);
    }
    appendLongWord(newLoca, quint32(newGlyf.size()));

    std::map<std::string, QByteArray> written;
    for (const auto& [tag, record] : tables) {
        if (tag == "EBLC" || tag == "EBDT" || tag == "EBSC")
            continue;  // the bitmaps' strokes are the thin ones
        written[tag] = font.mid(record.offset, record.length);
    }
    written["glyf"] = newGlyf;
    written["loca"] = newLoca;
    QByteArray& newHead = written["head"];
    // The head table's checksum and the whole file's are both taken with this field at zero.
    qToBigEndian<quint32>(0, newHead.data() + 8);  // checkSumAdjustment, set below
    qToBigEndian<qint16>(1, newHead.data() + 50);  // long offsets in loca
    for (const auto& [field, growth] : {std::pair{40, xGrowth}, std::pair{42, yGrowth}}) {
        const int grown = qFromBigEndian<qint16>(newHead.constData() + field) + int(std::lround(growth));
        qToBigEndian<qint16>(qint16(std::min(grown, 32767)), newHead.data() + field);
    }

    // The file anew: the directory sorted by tag, as the format asks, each table on a four-byte boundary.
    const int count = int(written.size());
    // The largest power of two not above the table count, for the directory's search fields: 12
    // tables give 8 and 3, written as 128, 3 and 64.
    int power = 1, exponent = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++exponent;
    }
    QByteArray out;
    appendLongWord(out, version);
    appendWord(out, quint16(count));
    appendWord(out, quint16(power * 16));
    appendWord(out, quint16(exponent));
    appendWord(out, quint16(count * 16 - power * 16));
    qsizetype offset = out.size() + 16 * qsizetype(count);
    for (const auto& [tag, table] : written) {
        out.append(tag.data(), 4);
        appendLongWord(out, checksum(table));
        appendLongWord(out, quint32(offset));
        appendLongWord(out, quint32(table.size()));
        // Rounded up just as padToFour() pads below: a table of 10 bytes takes 12. If the two
        // differed, later offsets would miss their tables.
        offset += (table.size() + 3) / 4 * 4;
    }
    qsizetype headAt = 0;
    for (const auto& [tag, table] : written) {
        if (tag == "head")
            headAt = out.size();
        out.append(table);
        padToFour(out);
    }
    // With the field still zero, the difference makes the finished file add up to this constant.
    // It has to be the last change, as a later one would spoil the sum.
    qToBigEndian<quint32>(0xB1B0AFBA - checksum(out), out.data() + headAt + 8);
    return out;
}

}  // namespace app
