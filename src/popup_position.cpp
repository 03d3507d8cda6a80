/*
 * Turns a tray click into a popup's top-left corner: truncated to whole pixels, shifted, then
 * clamped to 32 bits.
 */
#include "popup_position.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelto {
namespace {

constexpr std::int64_t MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int32_t>::max();

std::int32_t clamped(std::int64_t value) { return static_cast<std::int32_t>(std::clamp(value, MIN, MAX)); }

}  // namespace

std::int32_t whole(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(MIN)) return static_cast<std::int32_t>(MIN);
  if (value >= static_cast<double>(MAX)) return static_cast<std::int32_t>(MAX);
  return static_cast<std::int32_t>(std::trunc(value));
}

PopupPosition popup_position(double click_x, double click_y, std::uint32_t width) {
  const std::int64_t half = width / 2;
  // Sums are done in 64 bits so clamping sees the true value. For example, a click at (100.7,
  // 50.2) with width 300 gives x = 100 - 150 + 35 = -15 and y = 70.
  return PopupPosition{clamped(std::int64_t{whole(click_x)} - half + TRAY_OFFSET_X),
                       clamped(std::int64_t{whole(click_y)} + TRAY_OFFSET_Y)};
}

}  // namespace pelto
