/*
 * Pure pixel arithmetic for placing the popup: click doubles become whole 32-bit pixels, sums are
 * done in 64 bits, and results are clamped back to 32 bits so that no step overflows.
 */
#include "window/popup_position.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelto {
namespace {

constexpr std::int64_t MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int32_t>::max();

std::int32_t clamped(std::int64_t value) { return static_cast<std::int32_t>(std::clamp(value, MIN, MAX)); }

// The start of a span of `length` kept inside [first, first + room): the far edge first, then the near one.
std::int64_t inside(std::int64_t start, std::int64_t length, std::int64_t first, std::int64_t room) {
  // Example: start 1745, length 420, first 0, room 1920 gives min(1745, 1500) = 1500, then max(0,
  // 1500) = 1500. When length passes room, the min falls below first and the max returns first.
  return std::max(first, std::min(start, first + room - length));
}

}  // namespace

std::int32_t whole(double value) {
  // NaN is checked first because the comparisons below are false for it.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(MIN)) return static_cast<std::int32_t>(MIN);
  if (value >= static_cast<double>(MAX)) return static_cast<std::int32_t>(MAX);
  return static_cast<std::int32_t>(std::trunc(value));
}

PopupPosition popup_position(double click_x, double click_y, std::uint32_t width) {
  // Integer halving: a 421-wide popup gets half 210.
  const std::int64_t half = width / 2;
  return PopupPosition{clamped(std::int64_t{whole(click_x)} - half + TRAY_OFFSET_X),
                       clamped(std::int64_t{whole(click_y)} + TRAY_OFFSET_Y)};
}

PopupPosition place_popup(double click_x, double click_y, PopupSize size, WorkArea area) {
  const PopupPosition below = popup_position(click_x, click_y, size.width);
  const std::int64_t width = size.width, height = size.height;
  const std::int64_t bottom = std::int64_t{area.y} + area.height;
  std::int64_t y = below.y;
  // Example: area y 0, height 1080, click y 1060 and height 440 give below.y 1080, which passes
  // the bottom, so y becomes 1060 − 20 − 440 = 600.
  if (y + height > bottom) y = std::int64_t{whole(click_y)} - TRAY_OFFSET_Y - height;
  y = inside(y, height, area.y, area.height);
  const std::int64_t x = inside(below.x, width, area.x, area.width);
  return PopupPosition{clamped(x), clamped(y)};
}

}  // namespace pelto
