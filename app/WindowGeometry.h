// Where the window stands: the rules for its outer frame, apart from any window.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>
#include <vector>

namespace app {

// The window as laid out: the frame's top-left at 10,10 around a client area of 264 x 165. The frame was laid
// out as 272 x 192 outside; until the window manager has drawn its own, its margins are taken as those.
inline constexpr QPoint kLaidOutTopLeft(10, 10);
inline constexpr QSize kLaidOutClient(264, 165);
inline constexpr QMargins kAssumedFrame(4, 23, 4, 4);
// While the user moves the window, an edge closer than this to the same edge of the work area snaps to it.
inline constexpr int kSnapDistance = 10;

// The outer frame the window asks for: its top-left, and the outer width and height a control file set. A
// size not set is the laid-out client area inside whatever frame the window manager draws.
struct WantedFrame {
    QPoint topLeft = kLaidOutTopLeft;
    std::optional<int> width;
    std::optional<int> height;

    // The outer frame with the window manager's frame margins.
    QRect with(const QMargins& frame) const;
    bool operator==(const WantedFrame&) const = default;
};

// A screen: all of it, and its work area (without panels).
struct ScreenArea {
    QRect whole;
    QRect work;
};

// The frame's top-left once its edges closer than kSnapDistance to the same edges of the work area lie on them.
QPoint snapped(const QRect& frame, const QRect& workArea);

// The frame moved as little as it takes to lie whole in `area` (its top-left wins where it is larger).
QRect clampedTo(QRect frame, const QRect& area);

// A frame whose title bar would lie on no screen (one that was there when the position was saved) is moved
// onto the nearest screen's work area; a frame with any part of its title bar on a screen stays where it is.
QRect ontoAScreen(const QRect& frame, int titleHeight, const std::vector<ScreenArea>& screens);

}  // namespace app
