/*
 * Lists the displays through XRandR on a connection of its own to the X server. list_displays
 * opens an XConnection, and read_randr_resources copies the CRTCs, modes and primary output out of
 * Xlib's structures into plain RandrResources values before the connection closes.
 * parse_randr_resources then turns each active CRTC into a DisplayReading with its position, size,
 * rotation, mode width and refresh rate, and picks the primary display. A failure at any step is
 * logged and gives an empty list.
 */
#include "services/linux/xrandr_display_reader.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/debug_text.h"
#include "base/logging.h"
#include "base/result.h"
#include "services/linux/x_connection.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::xrandr_display_reader";

// The rotation bits of the RandR protocol.
constexpr std::uint16_t ROTATE_0 = 1;
// These constants match the protocol's bit values, and the static_assert below ties them to
// Xrandr.h.
constexpr std::uint16_t ROTATE_90 = 2;
constexpr std::uint16_t ROTATE_180 = 4;
constexpr std::uint16_t ROTATE_270 = 8;
static_assert(ROTATE_0 == RR_Rotate_0 && ROTATE_90 == RR_Rotate_90 && ROTATE_180 == RR_Rotate_180 &&
              ROTATE_270 == RR_Rotate_270);

// The bits are checked in the order 90, 180, 270, and the first one set wins; a value with none of
// them, such as 1, gives 0.
float rotation_degrees(std::uint16_t rotation) {
  if (rotation & ROTATE_90) return 90;
  if (rotation & ROTATE_180) return 180;
  if (rotation & ROTATE_270) return 270;
  return 0;
}

// The refresh rate in Hz is the dot clock over the pixels in one frame; 148500000 / (2200 * 1125)
// gives 60. A zero in any of the three gives 0 rather than a division by zero.
double refresh_rate(const RandrMode& mode) {
  if (mode.dot_clock == 0 || mode.h_total == 0 || mode.v_total == 0) return 0;
  // Both totals are turned into double before multiplying, so their product cannot overflow an
  // unsigned.
  double rate = static_cast<double>(mode.dot_clock) / (static_cast<double>(mode.h_total) * mode.v_total);
  // Double scan draws each line twice, which halves the rate; interlace shows half-frames, which
  // doubles it.
  if (mode.double_scan) rate /= 2;
  if (mode.interlace) rate *= 2;
  return rate;
}

// Lets unique_ptr free each Xlib structure with its own free function.
struct XFreeDeleter {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

[[nodiscard]] Result<RandrResources> read_randr_resources(const XConnection& connection) {
  Display* display = connection.display();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Versions below 1.2, or a server without the extension, are refused.
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 2) || major < 1) {
    return fail("The X server has no XRandR 1.2");
  }
  // From 1.3 the server answers with its current state without probing the outputs again, and has
  // a primary output to ask for.
  const bool current_only = major > 1 || minor >= 3;
  const Window root = DefaultRootWindow(display);
  std::unique_ptr<XRRScreenResources, XFreeDeleter> screen(
      current_only ? XRRGetScreenResourcesCurrent(display, root) : XRRGetScreenResources(display, root));
  if (!screen) return fail("Cannot read the screen resources of the X server");

  RandrResources resources;
  // Before 1.3 primary_output stays 0, and parse_randr_resources takes the first display as the
  // primary one.
  if (current_only) resources.primary_output = static_cast<std::uint32_t>(XRRGetOutputPrimary(display, root));
  for (int i = 0; i < screen->nmode; ++i) {
    const XRRModeInfo& m = screen->modes[i];
    // The mode flag bits become the two booleans that refresh_rate needs.
    resources.modes.push_back(RandrMode{m.id, m.width, m.height, m.dotClock, m.hTotal, m.vTotal,
                                        (m.modeFlags & RR_DoubleScan) != 0, (m.modeFlags & RR_Interlace) != 0});
  }
  for (int i = 0; i < screen->ncrtc; ++i) {
    // A CRTC that went away since the resources were read answers with an error, which the
    // connection counts; it is left out.
    std::unique_ptr<XRRCrtcInfo, XFreeDeleter> info(XRRGetCrtcInfo(display, screen.get(), screen->crtcs[i]));
    if (!info) continue;
    RandrCrtc crtc{info->x, info->y, info->width, info->height, info->mode, info->rotation, {}};
    for (int o = 0; o < info->noutput; ++o) crtc.outputs.push_back(static_cast<std::uint32_t>(info->outputs[o]));
    resources.crtcs.push_back(std::move(crtc));
  }
  // A lost connection is checked once after every request, so a break partway gives an error
  // rather than a partial list.
  if (connection.lost()) return fail("The connection to the X server was lost");
  return resources;
}

}  // namespace

std::vector<DisplayReading> parse_randr_resources(const RandrResources& resources) {
  std::vector<DisplayReading> displays;
  bool primary_found = false;
  for (const auto& crtc : resources.crtcs) {
    // A CRTC that is off (mode 0), drives no output, or has no size yields no display.
    if (crtc.mode == 0 || crtc.outputs.empty() || crtc.width == 0 || crtc.height == 0) continue;
    DisplayReading display;
    // Outputs beyond the first on the same CRTC do not get a display of their own.
    display.id = crtc.outputs.front();
    display.x = crtc.x;
    display.y = crtc.y;
    display.width = crtc.width;
    display.height = crtc.height;
    display.rotation = rotation_degrees(crtc.rotation);
    const auto mode = std::find_if(resources.modes.begin(), resources.modes.end(),
                                   [&](const RandrMode& m) { return m.id == crtc.mode; });
    if (mode != resources.modes.end()) {
      const bool sideways = (crtc.rotation & (ROTATE_90 | ROTATE_270)) != 0;
      // The mode is given unrotated, so a CRTC turned 90 or 270 degrees takes the mode's height; a
      // 1920x1080 mode on a 90-degree CRTC gives 1080. A mode id that is not found leaves the mode
      // unset.
      display.mode = DisplayMode{static_cast<double>(sideways ? mode->height : mode->width), refresh_rate(*mode)};
    }
    // The primary output counts when any output of this CRTC is that output, not only the first.
    display.is_primary = resources.primary_output != 0 &&
                         std::find(crtc.outputs.begin(), crtc.outputs.end(), resources.primary_output) !=
                             crtc.outputs.end();
    primary_found = primary_found || display.is_primary;
    displays.push_back(std::move(display));
  }
  // When no CRTC drives the primary output, or none is set, the first display in CRTC order
  // becomes the primary one.
  if (!primary_found && !displays.empty()) displays.front().is_primary = true;
  return displays;
}

std::vector<DisplayReading> XrandrDisplayReader::list_displays() {
  // read_randr_resources runs only when the connection opened; the connection closes when this
  // statement ends, and only the copied resources outlive it.
  auto resources = XConnection::open().and_then(read_randr_resources);
  if (!resources) {
    log::error(TARGET, "Failed to list the displays. {}", quote_text(resources.error()));
    return {};
  }
  return parse_randr_resources(*resources);
}

}  // namespace pelto::services::linux
