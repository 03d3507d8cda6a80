#pragma once

#include <cstdint>
#include <span>

namespace pelto {

// An 8-bit RGBA image, rows from top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;
};

struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb WHITE{255, 255, 255};

}  // namespace pelto
