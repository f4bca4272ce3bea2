#include "app/WindowFont.h"

#include "app/BoldOutlines.h"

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
// How much the fonts-wine Tahoma Bold's strokes grow, in its units of 2048 to the em: its vertical stems of
// 184 units become 314, Tahoma Bold's two pixels at 13 pixels to the em (four at twice the scale); its
// horizontal strokes grow by a twenty-fourth of the em, what a renderer's own emboldening adds.
constexpr double kStemGrowth = 130;
constexpr double kStrokeGrowth = 85;

// A table of a TrueType font: where it starts in the file.
struct Table {
    qsizetype offset = -1;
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
            return {qsizetype(qFromBigEndian<quint32>(bytes + record + 8))};
    }
    return {};
}

void writeWord(QByteArray& font, qsizetype at, quint16 value) { qToBigEndian<quint16>(value, font.data() + at); }
quint16 readWord(const QByteArray& font, qsizetype at)
{
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(font.constData()) + at);
}

}  // namespace

// The fonts-wine Tahoma Bold has Tahoma Bold's widths but the outlines of the regular face, and bitmaps of
// those thin strokes for small sizes: drawn as it is it shows a regular face, and a renderer asked for bold
// finds a face that says it is bold and draws it so. It also asks for its typographic line metrics, a cell as
// high as its em (13 pixels), where Tahoma's cell on Windows is its Windows ascent and descent, 16 pixels at
// this size. The window therefore gets the face with:
// - its outlines made bold once (BoldOutlines.h), so that every size and every screen scale draws the same
//   bold strokes from them, and its bitmaps left out; the advances, Tahoma Bold's widths, stay as they are;
// - its typographic metrics switched off, so that its Windows ascent and descent make the cell.
QByteArray boldStandIn(QByteArray font)
{
    const Table os2 = findTable(font, "OS/2");
    if (os2.offset < 0 || os2.offset + 78 > font.size())
        return font;
    constexpr quint16 kUseTypoMetrics = 0x80;
    writeWord(font, os2.offset + 62, quint16(readWord(font, os2.offset + 62) & ~kUseTypoMetrics));
    QByteArray bold = boldOutlines(font, kStemGrowth, kStrokeGrowth);
    return bold.isEmpty() ? font : bold;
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
