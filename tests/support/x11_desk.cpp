#include "support/x11_desk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>

namespace pelto::testing {
namespace {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

void set_longs(Display* display, Window window, const char* property, Atom type, std::vector<unsigned long> items) {
  XChangeProperty(display, window, atom(display, property), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

}  // namespace

X11Desk::X11Desk(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
  const Window root = DefaultRootWindow(display_);
  XDeleteProperty(display_, root, atom(display_, "_NET_ACTIVE_WINDOW"));
  XDeleteProperty(display_, root, atom(display_, "_NET_CLIENT_LIST_STACKING"));
  sync();
}

X11Desk::~X11Desk() {
  const Window root = DefaultRootWindow(display_);
  XDeleteProperty(display_, root, atom(display_, "_NET_ACTIVE_WINDOW"));
  XDeleteProperty(display_, root, atom(display_, "_NET_CLIENT_LIST_STACKING"));
  XCloseDisplay(display_);
}

unsigned long X11Desk::add_window(const WindowShape& shape) {
  const Window window =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, shape.width, shape.height, 0, 0, 0);
  if (shape.pid) set_pid(window, *shape.pid);
  if (!shape.type.empty()) {
    set_longs(display_, window, "_NET_WM_WINDOW_TYPE", XA_ATOM, {atom(display_, shape.type.c_str())});
  }
  if (shape.mapped) XMapWindow(display_, window);
  sync();
  return window;
}

void X11Desk::destroy_window(unsigned long window) {
  XDestroyWindow(display_, window);
  sync();
}

void X11Desk::unmap_window(unsigned long window) {
  XUnmapWindow(display_, window);
  sync();
}

void X11Desk::resize_window(unsigned long window, unsigned width, unsigned height) {
  XResizeWindow(display_, window, width, height);
  sync();
}

void X11Desk::set_pid(unsigned long window, long pid) {
  set_longs(display_, window, "_NET_WM_PID", XA_CARDINAL, {static_cast<unsigned long>(pid)});
  sync();
}

void X11Desk::set_stacking(const std::vector<unsigned long>& front_to_back) {
  std::vector<unsigned long> bottom_to_top(front_to_back.rbegin(), front_to_back.rend());
  set_longs(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, bottom_to_top);
  sync();
}

void X11Desk::set_active(std::optional<unsigned long> window) {
  const Window root = DefaultRootWindow(display_);
  if (window) {
    set_longs(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {*window});
  } else {
    XDeleteProperty(display_, root, atom(display_, "_NET_ACTIVE_WINDOW"));
  }
  sync();
}

void X11Desk::sync() { XSync(display_, False); }

}  // namespace pelto::testing
