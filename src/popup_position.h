#pragma once

#include <cstdint>

namespace pelto {

inline constexpr std::int32_t TRAY_OFFSET_X = 35;
inline constexpr std::int32_t TRAY_OFFSET_Y = 20;

// A window position in physical pixels: the top-left corner.
struct PopupPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PopupPosition&) const = default;
};

// Drops the fraction; 0 for a value that is not a number; clamped to the 32-bit signed range.
std::int32_t whole(double value);

// Where the popup goes for a tray click at (click_x, click_y) and a window width: centred on the click,
// moved right by TRAY_OFFSET_X and down by TRAY_OFFSET_Y. Sums that leave the 32-bit range are clamped.
PopupPosition popup_position(double click_x, double click_y, std::uint32_t width);

}  // namespace pelto
