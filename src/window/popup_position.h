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

struct PopupSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The part of a monitor that panels and docks leave free, in physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Drops the fraction; 0 for a value that is not a number; clamped to the 32-bit signed range.
std::int32_t whole(double value);

// Where the popup goes for a tray click at (click_x, click_y) and a window width: centred on the click,
// moved right by TRAY_OFFSET_X and down by TRAY_OFFSET_Y. Sums that leave the 32-bit range are clamped.
PopupPosition popup_position(double click_x, double click_y, std::uint32_t width);

// The popup for a tray click inside the work area of the monitor that holds the click: under the click as
// popup_position has it when it fits there; above the click (its bottom edge TRAY_OFFSET_Y above it) when
// it would pass the area's bottom; then moved until it lies inside the area, sideways and, past a panel
// at the top, down. A popup larger than the area keeps its top-left corner inside it.
PopupPosition place_popup(double click_x, double click_y, PopupSize size, WorkArea area);

}  // namespace pelto
