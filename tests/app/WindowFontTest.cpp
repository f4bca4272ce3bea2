#include "app/WindowFont.h"
#include "app/BoldOutlines.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRawFont>
#include <QTest>

namespace {

const char* const kWineTahomaBold = "/usr/share/wine/fonts/tahomabd.ttf";

QByteArray wineTahomaBold()
{
    QFile file(QString::fromUtf8(kWineTahomaBold));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class WindowFontTest : public QObject {
    Q_OBJECT

private slots:
    void standInIsBoldInItsOutlines_data();
    void standInIsBoldInItsOutlines();
    void unreadableFontsGiveNothing_data();
    void unreadableFontsGiveNothing();
};

void WindowFontTest::standInIsBoldInItsOutlines_data()
{
    QTest::addColumn<QChar>("letter");

    // A stem, a letter of two stems and a bar, a round letter with a counter, an accented composite.
    for (const char16_t letter : {u'l', u'H', u'o', u'\u00fc'})
        QTest::newRow(QString(QChar(letter)).toUtf8().constData()) << QChar(letter);
}

// Drawn at 2048 pixels, the font's units to the em, a pixel is a font unit: every outline is 130 units wider
// (its left edge where it was) and 85 higher, on the advance of Tahoma Bold, and the face says it is bold.
void WindowFontTest::standInIsBoldInItsOutlines()
{
    QFETCH(QChar, letter);

    const QByteArray original = wineTahomaBold();
    if (original.isEmpty())
        QSKIP("no fonts-wine Tahoma Bold on this machine");
    const QRawFont thin(original, 2048);
    const QRawFont bold(app::boldStandIn(original), 2048);
    QVERIFY(thin.isValid());
    QVERIFY(bold.isValid());
    QCOMPARE(bold.weight(), int(QFont::Bold));

    const quint32 glyph = thin.glyphIndexesForString(QString(letter)).value(0);
    QVERIFY(glyph != 0);
    QCOMPARE(bold.glyphIndexesForString(QString(letter)).value(0), glyph);
    QCOMPARE(bold.advancesForGlyphIndexes({glyph}), thin.advancesForGlyphIndexes({glyph}));
    const QRectF before = thin.pathForGlyph(glyph).boundingRect();
    const QRectF after = bold.pathForGlyph(glyph).boundingRect();
    QVERIFY2(qAbs(after.left() - before.left()) <= 1, qPrintable(QString::number(after.left() - before.left())));
    QVERIFY2(qAbs(after.width() - before.width() - 130) <= 2,
             qPrintable(QString::number(after.width() - before.width())));
    QVERIFY2(qAbs(after.height() - before.height() - 85) <= 2,
             qPrintable(QString::number(after.height() - before.height())));
    // The baseline (y grows downwards here), where a round bottom may move a unit or two.
    QVERIFY2(qAbs(after.bottom() - before.bottom()) <= 2,
             qPrintable(QString::number(after.bottom() - before.bottom())));
}

void WindowFontTest::unreadableFontsGiveNothing_data()
{
    QTest::addColumn<int>("kept");  // bytes of the font kept, from its start; -1 for no font at all

    QTest::newRow("no font") << -1;
    QTest::newRow("the table directory cut") << 40;
    QTest::newRow("the font cut in half") << int(wineTahomaBold().size() / 2);
}

void WindowFontTest::unreadableFontsGiveNothing()
{
    QFETCH(int, kept);

    const QByteArray font = kept < 0 ? QByteArrayLiteral("<kunden/>") : wineTahomaBold().left(kept);
    if (kept >= 0 && font.size() < kept)
        QSKIP("no fonts-wine Tahoma Bold on this machine");
    QVERIFY(app::boldOutlines(font, 130, 85).isEmpty());
    QCOMPARE(app::boldStandIn(font).size(), font.size());  // taken as it is
}

QTEST_MAIN(WindowFontTest)
#include "WindowFontTest.moc"
