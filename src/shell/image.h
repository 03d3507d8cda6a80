#pragma once

#include <cstdint>
#include <span>

namespace pelto::shell {

// An 8-bit RGBA image, rows from top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;
};

}  // namespace pelto::shell
