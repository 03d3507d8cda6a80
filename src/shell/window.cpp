/*
 * Wraps one GtkWindow for the shell, converting between GTK's logical pixels and device pixels
 * with the window's integer scale factor. A fixed size is kept through geometry hints. Focus
 * changes and new view sizes go to the page through emit and to the shell's callbacks. focused_
 * holds -1 before any report and 0 or 1 after. When a menu of this window grabs the keyboard, the
 * focus loss is held back while a polling timer waits for the popup to close, syncs once with the
 * server, then reports the focus the server gives. emit works only while attach_view has set a
 * view and an engine.
 */
#include "shell/window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "shell/web_engine.h"

namespace pelto::shell {
namespace {

std::uint32_t to_physical(int logical, double scale) {
  // Negative values clamp to 0 and the product is rounded: 101 logical pixels at scale 1.5 give
  // 151.5, which rounds to 152.
  return static_cast<std::uint32_t>(std::max(0L, std::lround(logical * scale)));
}

}  // namespace

PhysicalPosition pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return {};
  int x = 0, y = 0;
  // GDK gives logical coordinates; they are scaled by the integer factor of the monitor under
  // them, so (400, 300) at scale 2 gives (800, 600), and with no monitor the scale is 1.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

bool in_wayland_session() {
  const char* type = g_getenv("XDG_SESSION_TYPE");
  const char* display = g_getenv("WAYLAND_DISPLAY");
  // Either variable is enough; an empty WAYLAND_DISPLAY does not count.
  return (type != nullptr && std::string_view(type) == "wayland") || (display != nullptr && *display != '\0');
}

// Static callbacks inside a nested struct of Window, so GTK's signal handlers can reach its
// private fields.
struct Window::Signals {
  static void on_active_changed(GObject*, GParamSpec*, gpointer data);
  static gboolean on_popup_watch(gpointer data);
  static void report_focus(Window& window, bool focused);
  static void on_unmap(GtkWidget*, gpointer data);
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data);
};

constexpr guint POPUP_WATCH_MS = 50;

void Window::Signals::on_active_changed(GObject*, GParamSpec*, gpointer data) {
  Window& window = *static_cast<Window*>(data);
  const bool focused = window.is_focused();
  // The focus went to the window's own menu or option list: it has not left the window.
  if (!focused && window.focused_ == 1 && window.popup_holds_keyboard()) {
    window.popup_closed_ = false;
    // At most one watch runs; a second focus loss while one runs reuses it.
    if (window.popup_watch_ == 0) window.popup_watch_ = g_timeout_add(POPUP_WATCH_MS, on_popup_watch, &window);
    return;
  }
  report_focus(window, focused);
}

gboolean Window::Signals::on_popup_watch(gpointer data) {
  Window& window = *static_cast<Window*>(data);
  // While the popup stays open, the closed flag is cleared again, so the sync below always follows
  // the closing.
  if (window.has_open_popup()) {
    window.popup_closed_ = false;
    return G_SOURCE_CONTINUE;
  }
  // The popup's closing takes at least two ticks: one to sync with the server and one to read the
  // focus, about 100 ms at 50 ms a tick.
  if (!window.popup_closed_) {
    // The server's word on where the focus went after the popup's grab comes with the events up to here.
    window.popup_closed_ = true;
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window.window_)));
    return G_SOURCE_CONTINUE;
  }
  window.popup_watch_ = 0;
  // If the focus came back to the window, focused_ is still 1 and nothing is reported.
  report_focus(window, window.is_focused());
  return G_SOURCE_REMOVE;
}

void Window::Signals::report_focus(Window& window, bool focused) {
  // -1 never equals 0 or 1, so the first report always goes out.
  if (window.focused_ == static_cast<int>(focused)) return;
  window.focused_ = static_cast<int>(focused);
  // The page hears first, then the callback.
  window.emit("focus-changed", nlohmann::json{{"focused", focused}});
  if (window.focus_changed_) window.focus_changed_(focused);
}

void Window::Signals::on_unmap(GtkWidget*, gpointer data) {
  // A hidden window has lost the focus. The server tells so only later, possibly after the window has been
  // shown again; that late loss must not count against the new showing.
  static_cast<Window*>(data)->focused_ = 0;
}

void Window::Signals::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  Window& window = *static_cast<Window*>(data);
  const PhysicalSize size = window.inner_size();
  // size-allocate comes often; only a changed size is reported, and since last_inner_ starts at 0
  // x 0 the first nonzero size always is.
  if (size == window.last_inner_) return;
  window.last_inner_ = size;
  if (window.resized_) window.resized_(size);
}

Window::Window(std::string label, GtkWindow* window, bool resizable, bool decorated, bool transparent)
    : label_(std::move(label)),
      window_(window),
      resizable_(resizable),
      decorated_(decorated),
      transparent_(transparent) {
  // Only signals of the native window are connected here; the view's signals come with
  // attach_view.
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(Signals::on_active_changed), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(Signals::on_unmap), this);
}

Window::~Window() {
  // The watch's callback is handed this window, so the timer must go before the window does.
  if (popup_watch_ != 0) g_source_remove(popup_watch_);
  // Handlers are disconnected before the destroy, so the unmap it causes does not reach a
  // half-destroyed Window.
  g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::attach_view(WebKitWebView* view, WebEngine* engine) {
  view_ = view;
  engine_ = engine;
  // forget_view finds this handler by its data, this window, and disconnects it.
  g_signal_connect(view, "size-allocate", G_CALLBACK(Signals::on_size_allocate), this);
}

void Window::forget_view() {
  g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  view_ = nullptr;
  engine_ = nullptr;
}

bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void Window::show() {
  // With no can_show_ set, the window may always be shown.
  if (can_show_ && !can_show_()) return;
  gtk_widget_show(GTK_WIDGET(window_));
}

void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

double Window::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

PhysicalSize Window::inner_size() const {
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const double scale = scale_factor();
  return PhysicalSize{to_physical(width, scale), to_physical(height, scale)};
}

PhysicalSize Window::requested_size() const {
  const double scale = scale_factor();
  // This comes from size_, not from the server: a logical 400 x 300 at scale 2 gives 800 x 600
  // even while the frame reads 1 x 1.
  return PhysicalSize{to_physical(static_cast<int>(size_.width), scale),
                      to_physical(static_cast<int>(size_.height), scale)};
}

PhysicalRect Window::work_area_at(PhysicalPosition point) const {
  const double scale = scale_factor();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // The device point becomes logical coordinates by flooring: x = 301 at scale 2 gives 150.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(std::floor(point.x / scale)),
                                                         static_cast<int>(std::floor(point.y / scale)));
  GdkRectangle area{};
  // With no monitor the area stays all zero, and so does the result.
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return PhysicalRect{static_cast<std::int32_t>(std::lround(area.x * scale)),
                      static_cast<std::int32_t>(std::lround(area.y * scale)), to_physical(area.width, scale),
                      to_physical(area.height, scale)};
}

PhysicalSize Window::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // An unmapped window has no frame to read, so its inner size stands in.
  if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const double scale = scale_factor();
  return PhysicalSize{to_physical(frame.width, scale), to_physical(frame.height, scale)};
}

PhysicalPosition Window::outer_position() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  int x = 0, y = 0;
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    // Unmapped, the position is the one GTK keeps for the window.
    gtk_window_get_position(window_, &x, &y);
  }
  const double scale = scale_factor();
  return PhysicalPosition{static_cast<std::int32_t>(std::lround(x * scale)),
                          static_cast<std::int32_t>(std::lround(y * scale))};
}

void Window::set_position(PhysicalPosition position) {
  const double scale = scale_factor();
  // Floor division loses an odd device pixel at scale 2: 301 becomes 150, which reads back as 300.
  gtk_window_move(window_, static_cast<int>(std::floor(position.x / scale)),
                  static_cast<int>(std::floor(position.y / scale)));
}

void Window::set_size(LogicalSize size) {
  size_ = size;
  apply_size();
}

void Window::apply_size() {
  const int width = static_cast<int>(size_.width), height = static_cast<int>(size_.height);
  // A fixed size is told to the window manager as equal minimum and maximum sizes. GTK's own
  // non-resizable mode would keep a shown window from ever shrinking.
  if (resizable_) {
    // A resizable window drops any earlier minimum and maximum.
    gtk_window_set_geometry_hints(window_, nullptr, nullptr, static_cast<GdkWindowHints>(0));
  } else {
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_geometry_hints(window_, nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  // The default size covers a window not yet shown; resize covers one already shown.
  gtk_window_set_default_size(window_, width, height);
  gtk_window_resize(window_, width, height);
}

void Window::set_focus() {
  // A hidden window is focused only if it may be shown; a visible one always is.
  if (!is_visible() && can_show_ && !can_show_()) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  guint32 time = GDK_CURRENT_TIME;
  // Window managers that prevent focus stealing want a real timestamp.
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window_, time);
}

bool Window::is_focused() const { return gtk_window_is_active(window_); }

bool Window::has_open_popup() const {
  const auto ours = [this](GtkWidget* widget) {
    // A widget belongs to this window when its toplevel is this window.
    return widget != nullptr && gtk_widget_get_toplevel(widget) == GTK_WIDGET(window_);
  };
  bool open = false;
  GList* toplevels = gtk_window_list_toplevels();
  // The loop stops at the first matching popup.
  for (GList* l = toplevels; l != nullptr && !open; l = l->next) {
    GtkWindow* popup = GTK_WINDOW(l->data);
    if (popup == window_ || gtk_window_get_window_type(popup) != GTK_WINDOW_POPUP ||
        !gtk_widget_get_mapped(GTK_WIDGET(popup))) {
      continue;
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(popup));
    // A popup is this window's when it is transient for it, is attached to one of its widgets, or
    // holds a menu attached to one of them.
    open = gtk_window_get_transient_for(popup) == window_ || ours(gtk_window_get_attached_to(popup)) ||
           (child != nullptr && GTK_IS_MENU(child) && ours(gtk_menu_get_attach_widget(GTK_MENU(child))));
  }
  // Only the list is freed; the windows in it are not this code's to release.
  g_list_free(toplevels);
  return open;
}

bool Window::popup_holds_keyboard() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  // A tooltip is a popup too, but it takes no grab.
  return keyboard != nullptr && gdk_display_device_is_grabbed(display, keyboard) && has_open_popup();
}

void Window::set_skip_taskbar(bool skip) { gtk_window_set_skip_taskbar_hint(window_, skip); }

void Window::set_resizable(bool resizable) {
  // An unchanged setting keeps the requested size as it is.
  if (resizable == resizable_) return;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // The current size becomes the requested one, so switching the mode keeps the size the window
  // has now.
  size_ = LogicalSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  resizable_ = resizable;
  apply_size();
}

Theme Window::theme() const { return desktop_color_scheme().theme(); }

bool Window::set_shadow(bool enabled) {
  // Turning the shadow off always succeeds.
  if (!enabled) return true;
  // A decorated window gets the window manager's frame and shadow. Without decorations, only a
  // compositing manager draws a shadow around the window, by its own rules; nothing draws one otherwise.
  if (decorated_) return true;
  // An undecorated window that is not transparent counts as having a shadow; a transparent one has
  // one only while a compositing manager runs.
  return !transparent_ || gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_)));
}

void Window::emit(std::string_view event, const nlohmann::json& payload) {
  if (view_ == nullptr) return;
  const auto dump = [](const nlohmann::json& value) {
    // ASCII-only output with invalid UTF-8 replaced, so dumping does not throw on bad text.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // The event name is dumped as a JSON string literal, so any quotes in it are escaped and it
  // stays a single script argument.
  const std::string name = dump(nlohmann::json(std::string(event)));
  // The typeof check skips the call while the page has not defined the handler, instead of raising
  // a script error.
  const std::string script = "if (typeof window.__corvaneHostEvent === 'function') window.__corvaneHostEvent(" +
                             name + ", " + dump(payload) + ");";
  engine_->run_script(view_, script);
}

}  // namespace pelto::shell
