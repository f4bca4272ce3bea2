#include "app/WindowGeometry.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
void PrintTo(const QRect& r, std::ostream* out)
{
    *out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
void PrintTo(const QPoint& p, std::ostream* out) { *out << p.x() << "," << p.y(); }
QT_END_NAMESPACE

namespace {

const QMargins kOpenbox(1, 20, 1, 5);  // openbox's frame: left, top, right, bottom
const std::optional<int> kAsLaidOut;

}  // namespace

// The frame asked for, with the frame the window manager draws: a size not set is the laid-out client area.
TEST(WindowGeometry, WantedFrameTakesTheRealFrameWhereNoSizeIsSet)
{
    struct Case {
        const char* name;
        app::WantedFrame wanted;
        QMargins frame;
        QRect expected;
    };
    const Case cases[] = {
        {"as laid out, assumed frame", {}, app::kAssumedFrame, {10, 10, 272, 192}},
        {"as laid out, openbox frame", {}, kOpenbox, {10, 10, 266, 190}},
        {"width set", {{40, 30}, 300, kAsLaidOut}, kOpenbox, {40, 30, 300, 190}},
        {"height set", {{40, 30}, kAsLaidOut, 220}, kOpenbox, {40, 30, 266, 220}},
        {"both set", {{-5, 0}, 300, 220}, app::kAssumedFrame, {-5, 0, 300, 220}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.wanted.with(c.frame), c.expected);
    }
}

// Edges closer than 10 pixels to the work area's edges land on them; the left and top edges win.
TEST(WindowGeometry, SnapsEdgesNearTheWorkArea)
{
    const QRect work(0, 0, 1280, 1000);
    struct Case {
        const char* name;
        QRect frame;
        QPoint expected;
    };
    const Case cases[] = {
        {"in the middle", {400, 300, 272, 192}, {400, 300}},
        {"9 from the left", {9, 300, 272, 192}, {0, 300}},
        {"10 from the left", {10, 300, 272, 192}, {10, 300}},
        {"beyond the left", {-9, 300, 272, 192}, {0, 300}},
        {"9 from the right", {1280 - 272 - 9, 300, 272, 192}, {1280 - 272, 300}},
        {"5 from the top", {400, 5, 272, 192}, {400, 0}},
        {"5 from the bottom", {400, 1000 - 192 - 5, 272, 192}, {400, 1000 - 192}},
        {"near the top left corner", {3, 4, 272, 192}, {0, 0}},
        {"wider than the work area", {3, 300, 1279, 192}, {0, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::snapped(c.frame, work), c.expected);
    }
}

// A title bar off every screen brings the frame onto the nearest work area; one partly on a screen stays.
TEST(WindowGeometry, KeepsTheTitleBarOnAScreen)
{
    const std::vector<app::ScreenArea> screens{{{0, 0, 1280, 1024}, {0, 0, 1280, 1000}},
                                               {{1280, 0, 1024, 768}, {1280, 30, 1024, 738}}};
    struct Case {
        const char* name;
        QRect frame;
        QRect expected;
    };
    const Case cases[] = {
        {"on the first screen", {100, 100, 272, 192}, {100, 100, 272, 192}},
        {"title bar partly on a screen", {-200, 1000, 272, 192}, {-200, 1000, 272, 192}},
        {"left of every screen", {-500, 100, 272, 192}, {0, 100, 272, 192}},
        {"below the first screen", {100, 5000, 272, 192}, {100, 1000 - 192, 272, 192}},
        {"right of the second screen", {4000, 10, 272, 192}, {1280 + 1024 - 272, 30, 272, 192}},
        {"above the second screen", {1500, -300, 272, 192}, {1500, 30, 272, 192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::ontoAScreen(c.frame, 20, screens), c.expected);
    }
    EXPECT_EQ(app::ontoAScreen({5000, 5000, 272, 192}, 20, {}), QRect(5000, 5000, 272, 192));  // no screen known
}

TEST(WindowGeometry, ClampsIntoAnArea)
{
    const QRect area(0, 0, 1280, 1000);
    EXPECT_EQ(app::clampedTo({-30, 990, 560, 360}, area), QRect(0, 640, 560, 360));
    EXPECT_EQ(app::clampedTo({100, 100, 560, 360}, area), QRect(100, 100, 560, 360));
    EXPECT_EQ(app::clampedTo({500, -20, 1400, 360}, area), QRect(0, 0, 1400, 360));  // the top-left wins
}
