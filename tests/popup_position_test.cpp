/*
 * Tests popup_position, which centres a popup of the given width under a click with fixed x and y
 * offsets. It also tests whole, which turns a coordinate into a saturated 32-bit integer. Finally
 * it tests place_popup, which starts from that spot and then keeps the popup inside the work area
 * of the clicked monitor. Each test is a table of clicks, sizes and areas with the expected
 * position, traced through those offsets.
 */
#include "window/popup_position.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace pelto {

// Lets gtest print a failing position as (x, y).
void PrintTo(const PopupPosition& position, std::ostream* out) { *out << "(" << position.x << ", " << position.y << ")"; }

namespace {

TEST(PopupPosition, HangsUnderTheClick) {
  struct Case {
    const char* name;
    double x, y;
    std::uint32_t width;
    PopupPosition expected;
  };
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  // First row traced: x is 1000 minus half of 840, plus 35, giving 615; y is 24 plus 20, giving
  // 44. Coordinates are truncated toward zero first, so -10.7 and -0.5 become -10 and 0, and NaN
  // becomes 0.
  const Case cases[] = {
      {"click at (1000, 24), width 840", 1000.0, 24.0, 840, {615, 44}},
      {"odd width halves down", 1000.0, 24.0, 841, {615, 44}},
      {"resize to 800 keeps the anchor", 1000.0, 24.0, 800, {635, 44}},
      {"fractions are dropped", 1000.9, 24.9, 840, {615, 44}},
      {"towards zero when negative", -10.7, -0.5, 0, {25, 20}},
      {"NaN is 0 before the offset", NaN, NaN, 840, {-385, 20}},
      {"before any click", 0.0, 0.0, 420, {-175, 20}},
      {"zero width", 5.0, 5.0, 0, {40, 25}},
  };
  for (const auto& c : cases) EXPECT_EQ(popup_position(c.x, c.y, c.width), c.expected) << c.name;
  // With width 841 the half is 420, so halving rounds down.
  EXPECT_EQ(popup_position(1000.0, 24.0, 841).x, 1000 - 420 + TRAY_OFFSET_X);
}

TEST(PopupPosition, StaysInThe32BitRange) {
  constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
  constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Values beyond the int32 range, infinities included, clamp to the nearest bound. In-range
  // fractions truncate toward zero.
  EXPECT_EQ(whole(1e12), MAX);
  EXPECT_EQ(whole(-1e12), MIN);
  EXPECT_EQ(whole(inf), MAX);
  EXPECT_EQ(whole(-inf), MIN);
  EXPECT_EQ(whole(2147483647.9), MAX);
  EXPECT_EQ(whole(-2147483648.9), MIN);
  // Adding the offsets to MAX stays at MAX, and subtracting half of the largest width from MIN
  // stays at MIN: the results saturate rather than wrap.
  EXPECT_EQ(popup_position(inf, inf, 0), (PopupPosition{MAX, MAX}));
  EXPECT_EQ(popup_position(-inf, 0, std::numeric_limits<std::uint32_t>::max()), (PopupPosition{MIN, 20}));
}

TEST(PlacePopup, StaysInsideTheWorkAreaOfTheClickedMonitor) {
  struct Case {
    const char* name;
    double x, y;
    PopupSize size;
    WorkArea area;
    PopupPosition expected;
  };
  constexpr WorkArea HUGE_MONITOR{-5000, -5000, 10000, 10000};
  constexpr WorkArea SCREEN{0, 0, 1280, 800};
  constexpr WorkArea ABOVE_BOTTOM_PANEL{0, 0, 1280, 760};
  constexpr WorkArea LEFT_OF_TWO{0, 0, 1280, 800};
  constexpr WorkArea RIGHT_OF_TWO{1280, 0, 1920, 1080};
  constexpr PopupSize POPUP{420, 440};
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  // Traced with POPUP 420x440: a click at (1000, 24) gives x = 1000 - 210 + 35 = 825 and y = 44.
  // At y 480 the bottom lands at 500 + 440 = 940, the area's end, so the popup stays below. At 481
  // it would end at 941, so it goes above, at 481 - 440 - 20 = 21. A popup past the right edge is
  // moved to end on that edge (1280 - 420 = 860). One past the left or top edge is moved to start
  // on it.
  const Case cases[] = {
      {"room enough: under the click, width 840", 1000.0, 24.0, {840, 440}, HUGE_MONITOR, {615, 44}},
      {"room enough: odd width halves down", 1000.0, 24.0, {841, 440}, HUGE_MONITOR, {615, 44}},
      {"room enough: resized to 800", 1000.0, 24.0, {800, 400}, HUGE_MONITOR, {635, 44}},
      {"room enough: before any click", 0.0, 0.0, POPUP, HUGE_MONITOR, {-175, 20}},
      {"room enough: NaN is 0", NaN, NaN, POPUP, HUGE_MONITOR, {-175, 20}},
      {"top panel, room below", 1000.0, 24.0, POPUP, SCREEN, {825, 44}},
      {"reaching the bottom edge stays below", 1000.0, 480.0, POPUP, {0, 0, 1280, 940}, {825, 500}},
      {"one pixel past the bottom goes above", 1000.0, 481.0, POPUP, {0, 0, 1280, 940}, {825, 21}},
      {"bottom panel: above the click", 1000.0, 780.0, POPUP, ABOVE_BOTTOM_PANEL, {825, 320}},
      {"bottom panel, right edge, low click: off the panel", 1270.0, 790.0, POPUP, ABOVE_BOTTOM_PANEL, {860, 320}},
      {"right edge: shifted left", 1270.0, 24.0, POPUP, SCREEN, {860, 44}},
      {"left edge: shifted right", 30.0, 24.0, POPUP, SCREEN, {0, 44}},
      {"left panel: beside it, above the click and inside the top", 24.0, 400.0, POPUP, {48, 0, 1232, 800}, {48, 0}},
      {"a tall top panel pushes it down", 1000.0, 10.0, POPUP, {0, 64, 1280, 736}, {825, 64}},
      {"two monitors: the left one's right edge", 1270.0, 24.0, POPUP, LEFT_OF_TWO, {860, 44}},
      {"two monitors: the right one's left edge", 1290.0, 24.0, POPUP, RIGHT_OF_TWO, {1280, 44}},
      {"two monitors: the right one's bottom", 3000.0, 1070.0, POPUP, RIGHT_OF_TWO, {2780, 610}},
      {"larger than the area: its corner inside", 100.0, 10.0, POPUP, {0, 0, 300, 200}, {0, 0}},
  };
  // When the popup is larger than the area, the left and top edges win. x would be pulled to 300 -
  // 420 = -120 and is then raised to 0; the above-placement at -450 is raised to 0.
  for (const auto& c : cases) EXPECT_EQ(place_popup(c.x, c.y, c.size, c.area), c.expected) << c.name;
}

// A click at the top-right corner of the work area, as a popup without a position is placed: inside its right
// edge, under its top.
TEST(PopupPosition, AClickAtTheWorkAreasTopRightCornerKeepsThePopupInside) {
  // Below the click fits, since 50 + 440 = 490 ends before 800. x would be 1105 and is pulled back
  // to 860 by the right edge.
  const WorkArea area{0, 30, 1280, 770};
  EXPECT_EQ(place_popup(1280, 30, {420, 440}, area), (PopupPosition{860, 50}));
}

}  // namespace
}  // namespace pelto
