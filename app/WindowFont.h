// The font the window is laid out for: Tahoma, bold, in a 16-pixel character cell.
#pragma once

#include <QFont>

class QByteArray;

namespace app {

inline constexpr int kFontCellHeight = 16;

// Tahoma bold with a 13-pixel em in its 16-pixel cell. Where the system has no Tahoma, the one from Debian's
// fonts-wine (same widths), made to draw as a bold face does; without that, a bold sans-serif sized to
// the same cell.
QFont windowFont();

// The fonts-wine Tahoma Bold as the window needs it, from the font file's bytes: see WindowFont.cpp. Gives
// the bytes unchanged when they are no TrueType font it knows.
QByteArray boldStandIn(QByteArray font);

}  // namespace app
