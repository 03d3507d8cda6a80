/*
 * Maps a dock window on its own X connection that reserves one screen edge, then waits until the
 * window manager shrinks _NET_WORKAREA. The destructor destroys the window and waits for the area
 * to change back. Each wait compares work_area against a snapshot taken just before the change.
 */
#include "support/panel.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/polling.h"

namespace pelto::testing {
namespace {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Returns an empty vector when the property is absent or is not four 32-bit cardinals, which Xlib
// hands back as longs.
std::vector<long> work_area(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, DefaultRootWindow(display), atom(display, "_NET_WORKAREA"), 0, 4, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 4) {
    const auto* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + 4);
  }
  if (data != nullptr) XFree(data);
  return values;
}

}  // namespace

Panel::Panel(const std::string& display, Edge edge, unsigned thickness) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
  const int screen_width = DisplayWidth(display_, DefaultScreen(display_));
  const int screen_height = DisplayHeight(display_, DefaultScreen(display_));
  const int t = static_cast<int>(thickness);
  int x = 0, y = 0, width = screen_width, height = screen_height;
  // left, right, top, bottom, then the start and end of each strip
  std::vector<long> strut(12, 0);
  switch (edge) {
    case Edge::Top:
      height = t;
      strut[2] = t;
      strut[9] = screen_width - 1;
      break;
    case Edge::Bottom:
      // On a 1024x768 screen with thickness 40, the window sits at y 728, 1024 by 40, and reserves
      // 40 at the bottom from x 0 to 1023.
      y = screen_height - t;
      height = t;
      strut[3] = t;
      strut[11] = screen_width - 1;
      break;
    case Edge::Left:
      width = t;
      strut[0] = t;
      strut[5] = screen_height - 1;
      break;
    case Edge::Right:
      x = screen_width - t;
      width = t;
      strut[1] = t;
      strut[7] = screen_height - 1;
      break;
  }
  // Read before mapping, so the wait below compares against the area without this panel.
  const std::vector<long> before = work_area(display_);
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, 0, 0x30343c);
  const long dock = static_cast<long>(atom(display_, "_NET_WM_WINDOW_TYPE_DOCK"));
  XChangeProperty(display_, window_, atom(display_, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  XChangeProperty(display_, window_, atom(display_, "_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut.data()), static_cast<int>(strut.size()));
  // Where the panel asks to be, which the window manager keeps to.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | PSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display_, window_, &hints);
  XMapWindow(display_, window_);
  // Makes the server hold the properties and the mapping before the wait starts.
  XSync(display_, False);
  // Throws when the area stays the same for 10 s. With no window manager setting the property,
  // both reads are empty, so it throws.
  if (!work_area_changes_from(before)) throw std::runtime_error("the window manager kept the work area");
}

Panel::~Panel() {
  // A snapshot with the panel in place, so the wait after destruction sees the strip given back.
  const std::vector<long> with_panel = work_area(display_);
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  // The next test on this desktop must find the whole screen again.
  (void)work_area_changes_from(with_panel);
  XCloseDisplay(display_);
}

bool Panel::work_area_changes_from(const std::vector<long>& old) {
  // Checks every 20 ms for up to 10 s. Returns true as soon as the values differ from old,
  // including when the property appears or vanishes.
  return poll_until([&] { return work_area(display_) != old; }, std::chrono::seconds(10),
                    std::chrono::milliseconds(20));
}

}  // namespace pelto::testing
