// A TrueType font made bold in its outlines: every glyph's strokes thickened once, in the font file, so that
// the face draws bold at every size and scale without a renderer thickening it on the fly.
#pragma once

class QByteArray;

namespace app {

// The font with each simple glyph's outline grown by `xGrowth` font units in width and `yGrowth` in height
// (the left edge and the baseline stay, as a bold face grows into its advance and upwards); composite glyphs
// follow their parts. The advances, metrics and every other table stay as they are; the bitmap tables
// (EBLC, EBDT, EBSC), whose strokes would stay thin, are left out. Gives an empty array when the bytes are
// no TrueType font with outlines it can read.
QByteArray boldOutlines(const QByteArray& font, double xGrowth, double yGrowth);

}  // namespace app
