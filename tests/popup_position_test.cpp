#include "popup_position.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace pelto {
namespace {

TEST(PopupPosition, HangsUnderTheClick) {
  struct Case {
    const char* name;
    double x, y;
    std::uint32_t width;
    PopupPosition expected;
  };
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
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
  EXPECT_EQ(popup_position(1000.0, 24.0, 841).x, 1000 - 420 + TRAY_OFFSET_X);
}

TEST(PopupPosition, StaysInThe32BitRange) {
  constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
  constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(whole(1e12), MAX);
  EXPECT_EQ(whole(-1e12), MIN);
  EXPECT_EQ(whole(inf), MAX);
  EXPECT_EQ(whole(-inf), MIN);
  EXPECT_EQ(whole(2147483647.9), MAX);
  EXPECT_EQ(whole(-2147483648.9), MIN);
  EXPECT_EQ(popup_position(inf, inf, 0), (PopupPosition{MAX, MAX}));
  EXPECT_EQ(popup_position(-inf, 0, std::numeric_limits<std::uint32_t>::max()), (PopupPosition{MIN, 20}));
}

}  // namespace
}  // namespace pelto
