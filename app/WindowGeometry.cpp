/*
 * Integer arithmetic on frame rectangles, with no state kept between calls. A wanted frame becomes
 * an outer rectangle, a moved one is drawn to nearby work area edges, and ontoAScreen hands a
 * frame off all screens to clampedTo.
 */
#include "app/WindowGeometry.h"

#include <QtGlobal>

namespace app {

QRect WantedFrame::with(const QMargins& frame) const
{
    QSize outer = kLaidOutClient.grownBy(frame);
    if (width)
        outer.setWidth(*width);
    if (height)
        outer.setHeight(*height);
    return QRect(topLeft, outer);
}

QPoint snapped(const QRect& frame, const QRect& workArea)
{
    // Left and top are tested first, so they win when both sides are near. QRect's right() is left
    // + width - 1, hence the + 1: right edge 1919 and width 272 give left 1648.
    QPoint target = frame.topLeft();
    if (qAbs(frame.left() - workArea.left()) < kSnapDistance)
        target.setX(workArea.left());
    else if (qAbs(frame.right() - workArea.right()) < kSnapDistance)
        target.setX(workArea.right() - frame.width() + 1);
    if (qAbs(frame.top() - workArea.top()) < kSnapDistance)
        target.setY(workArea.top());
    else if (qAbs(frame.bottom() - workArea.bottom()) < kSnapDistance)
        target.setY(workArea.bottom() - frame.height() + 1);
    return target;
}

QRect clampedTo(QRect frame, const QRect& area)
{
    frame.moveLeft(qMax(area.left(), qMin(frame.left(), area.right() + 1 - frame.width())));
    frame.moveTop(qMax(area.top(), qMin(frame.top(), area.bottom() + 1 - frame.height())));
    return frame;
}

QRect ontoAScreen(const QRect& frame, int titleHeight, const std::vector<ScreenArea>& screens)
{
    // At least one pixel high, so a title height of zero still leaves a row to test.
    const QRect titleBar(frame.topLeft(), QSize(frame.width(), qMax(titleHeight, 1)));
    const ScreenArea* nearest = nullptr;
    qint64 nearestDistance = 0;
    for (const ScreenArea& screen : screens) {
        const QRect& area = screen.whole;
        if (area.intersects(titleBar))
            return frame;
        // Zero where the spans overlap on this axis; 64 bits keep the squares below from
        // overflowing.
        const qint64 dx = qMax(0, qMax(area.left() - titleBar.right(), titleBar.left() - area.right()));
        const qint64 dy = qMax(0, qMax(area.top() - titleBar.bottom(), titleBar.top() - area.bottom()));
        if (!nearest || dx * dx + dy * dy < nearestDistance) {
            nearest = &screen;
            nearestDistance = dx * dx + dy * dy;
        }
    }
    // With no screens listed the frame comes back unchanged; on equal distances the earlier screen
    // was kept.
    return nearest ? clampedTo(frame, nearest->work) : frame;
}

}  // namespace app
