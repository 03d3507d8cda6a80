#pragma once

#include <cstdint>
#include <vector>

#include "services/platform.h"

namespace pelto::services::linux {

// One mode of the X server's screen resources.
struct RandrMode {
  std::uint64_t id = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned long dot_clock = 0;  // Hz
  unsigned h_total = 0;
  unsigned v_total = 0;
  bool double_scan = false;
  bool interlace = false;
};

// One CRTC: where it shows its mode, turned how, on which outputs.
struct RandrCrtc {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  std::uint64_t mode = 0;  // 0: none, the CRTC is off
  std::uint16_t rotation = 1;  // the RandR rotation bits
  std::vector<std::uint32_t> outputs;
};

// What the display reader needs of the screen resources.
struct RandrResources {
  std::vector<RandrCrtc> crtcs;
  std::vector<RandrMode> modes;
  std::uint32_t primary_output = 0;  // 0: none set
};

// One display per active CRTC, in CRTC order, with the id of its first output. Without a primary
// output among them, the first display is the primary one.
std::vector<DisplayReading> parse_randr_resources(const RandrResources& resources);

// Displays through XRandR (1.2 or later) on a connection of its own to DISPLAY.
class XrandrDisplayReader : public DisplayReader {
 public:
  std::vector<DisplayReading> list_displays() override;
};

}  // namespace pelto::services::linux
