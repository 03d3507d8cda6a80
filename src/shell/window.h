#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/color_scheme.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pelto::shell {

// A size in device pixels.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A screen position in device pixels, origin at the top left.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A rectangle of the screen in device pixels.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

// A size in logical pixels (device pixels divided by the scale factor).
struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Where the pointer is on the default display, in device pixels. In a Wayland session it is where the X
// server last saw it, which may be long ago.
PhysicalPosition pointer_position();
// The session is a Wayland one, which the shell reaches only through XWayland.
bool in_wayland_session();

class Application;
class WebEngine;

// One top-level window with its web view, found by label through the application. Main thread only.
class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Destroys the native window too.
  ~Window();

  const std::string& label() const { return label_; }

  bool is_visible() const;
  // Does nothing when the window's page cannot be had (the web view module cannot be loaded).
  void show();
  void hide();
  // The size with the window manager's frame, when it has one.
  PhysicalSize outer_size() const;
  PhysicalSize inner_size() const;
  // The size the window was last asked to take. While the window manager frames a window that has just
  // been shown, the sizes read back from the server can be 1 x 1; this one is right from the start.
  PhysicalSize requested_size() const;
  // The top-left corner of the frame.
  PhysicalPosition outer_position() const;
  void set_position(PhysicalPosition position);
  void set_size(LogicalSize size);
  // Shows the window too, as show() does, when it is hidden.
  void set_focus();
  bool is_focused() const;
  void set_skip_taskbar(bool skip);
  void set_resizable(bool resizable);
  bool is_resizable() const { return resizable_; }
  // The desktop's colour scheme, which the tray glyph and the page follow too.
  Theme theme() const;
  // Asks for a native shadow; false when the platform cannot draw one for this window (an undecorated
  // transparent window without a compositing manager).
  bool set_shadow(bool enabled);
  double scale_factor() const;
  // The work area (the monitor less its panels and docks) of the monitor that holds the point, or of the
  // nearest one.
  PhysicalRect work_area_at(PhysicalPosition point) const;

  // Calls the page's `window.__corvaneHostEvent(name, payload)`; nothing happens before the page defines it
  // or while it is not loaded.
  void emit(std::string_view event, const nlohmann::json& payload);

  GtkWindow* native_handle() const { return window_; }
  // None while the window's page is not loaded.
  WebKitWebView* web_view() const { return view_; }

 private:
  friend class Application;
  struct Signals;
  Window(std::string label, GtkWindow* window, bool resizable, bool decorated, bool transparent);
  void apply_size();
  // Takes the page's view, whose size the window reports; forget_view() lets it go before it is destroyed.
  void attach_view(WebKitWebView* view, WebEngine* engine);
  void forget_view();
  // A menu or an option list of this window is open. It takes the keyboard from the window while it is
  // open, which GDK reports as a loss of focus, but the focus comes back to the window when it closes.
  bool has_open_popup() const;
  bool popup_holds_keyboard() const;

  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_ = nullptr;
  WebEngine* engine_ = nullptr;  // the view's
  // Whether the window may be shown: its page is there or can be had.
  std::function<bool()> can_show_;
  bool resizable_;
  bool decorated_;
  bool transparent_;
  LogicalSize size_{};
  PhysicalSize last_inner_{};
  // Told of each change of the focus, after the page, and of each new size of the view.
  std::function<void(bool focused)> focus_changed_;
  std::function<void(PhysicalSize inner)> resized_;
  int focused_ = -1;
  // Waits for an open popup to close before the window's focus is judged again.
  unsigned popup_watch_ = 0;
  bool popup_closed_ = false;
};

}  // namespace pelto::shell
