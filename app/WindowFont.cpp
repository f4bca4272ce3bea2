#include "app/WindowFont.h"

#include <QByteArray>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QtEndian>

#include <cstring>

namespace app {

namespace {

constexpr int kTahomaPixels = 13;  // Tahoma's em in its 16-pixel cell
const char* const kWineTahomaBold = "/usr/share/wine/fonts/tahomabd.ttf";

// A table of a TrueType font: where it starts in the file, and where its tag stands in the table directory.
struct Table {
    qsizetype offset = -1;
    qsizetype tagAt = -1;
};

Table findTable(const QByteArray& font, const char* tag)
{
    if (font.size() < 12)
        return {};
    const auto* bytes = reinterpret_cast<const uchar*>(font.constData());
    const int count = qFromBigEndian<quint16>(bytes + 4);
    for (int i = 0; i < count; ++i) {
        const qsizetype record = 12 + 16 * qsizetype(i);
        if (record + 16 > font.size())
            return {};
        if (std::memcmp(bytes + record, tag, 4) == 0)
            return {qsizetype(qFromBigEndian<quint32>(bytes + record + 8)), record};
    }
    return {};
}

void writeWord(QByteArray& font, qsizetype at, quint16 value) { qToBigEndian<quint16>(value, font.data() + at); }
quint16 readWord(const QByteArray& font, qsizetype at)
{
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(font.constData()) + at);
}

}  // namespace

// The fonts-wine Tahoma Bold has Tahoma Bold's widths but strokes of the regular weight, in its outlines
// and in the bitmaps it carries for small sizes, so drawn as it is it shows a regular face. It also asks
// for its typographic line metrics, a cell as high as its em (13 pixels), where Tahoma's cell on Windows
// is its Windows ascent and descent, 16 pixels at this size. The window therefore gets the face with:
// - its weight declared regular (OS/2 weight class and selection, head style), so that Qt, asked for bold,
//   thickens the outlines itself; the advances, Tahoma Bold's widths, stay as they are;
// - its bitmaps hidden (their tags renamed), so that the thickened outlines are drawn at every size, and
//   the line metrics come from the font's tables, not from the 13-pixel bitmaps;
// - its typographic metrics switched off, so that its Windows ascent and descent make the cell.
QByteArray boldStandIn(QByteArray font)
{
    const Table os2 = findTable(font, "OS/2");
    const Table head = findTable(font, "head");
    if (os2.offset < 0 || head.offset < 0 || os2.offset + 78 > font.size() || head.offset + 46 > font.size())
        return font;
    constexpr quint16 kRegularWeight = 400;
    constexpr quint16 kItalic = 0x01, kBold = 0x20, kRegular = 0x40, kUseTypoMetrics = 0x80;
    writeWord(font, os2.offset + 4, kRegularWeight);
    const quint16 selection = readWord(font, os2.offset + 62);
    writeWord(font, os2.offset + 62,
              quint16((selection & ~(kBold | kUseTypoMetrics)) | ((selection & kItalic) ? 0 : kRegular)));
    writeWord(font, head.offset + 44, quint16(readWord(font, head.offset + 44) & ~1));  // macStyle's bold bit
    for (const char* bitmaps : {"EBLC", "EBDT", "EBSC"}) {
        if (const Table table = findTable(font, bitmaps); table.tagAt >= 0)
            font[table.tagAt] = 'x';  // a table no font reader knows
    }
    return font;
}

QFont windowFont()
{
    static const bool provided = [] {
        if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
            return true;
        QFile file(QString::fromUtf8(kWineTahomaBold));
        return file.open(QIODevice::ReadOnly) &&
               QFontDatabase::addApplicationFontFromData(boldStandIn(file.readAll())) >= 0;
    }();
    Q_UNUSED(provided)  // once per program
    QFont font;
    // The fallbacks are the sans-serifs closest to its width, so the report lines fit as well as they can.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    int pixels = kTahomaPixels;
    font.setPixelSize(pixels);
    if (QFontInfo(font).family() == QStringLiteral("Tahoma"))
        return font;
    // A fallback gets the largest size whose cell fits the 16 pixels.
    while (QFontMetrics(font).height() > kFontCellHeight && pixels > 6)
        font.setPixelSize(--pixels);
    while (QFontMetrics(font).height() < kFontCellHeight && pixels < 20) {
        font.setPixelSize(pixels + 1);
        if (QFontMetrics(font).height() > kFontCellHeight) {
            font.setPixelSize(pixels);
            break;
        }
        ++pixels;
    }
    return font;
}

}  // namespace app
