/*
 * Shows a tray icon in an XEmbed system tray through GtkStatusIcon, recolouring a template glyph
 * to the tray's foreground colour, or to white under a dark desktop theme. set_shown creates the
 * GtkStatusIcon and connects the Callbacks handlers with the object itself as their data. Hiding
 * disconnects those handlers and drops the icon, so a later show builds a fresh one. draw renders
 * the glyph at the size the tray last reported, and runs again on size changes, on embedding and,
 * for template images, on theme changes. Clicks and menu entries reach the click handler at the
 * icon's centre, or at the pointer when the icon has no geometry.
 */
#include "shell/xembed_icon.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/logging.h"
#include "shell/color_scheme.h"

// Last: Xlib defines macros (None, Status) that the headers above must not see.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

// GtkStatusIcon is deprecated in GTK 3 but it is GTK's own XEmbed tray client, and the only one it has.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace pelto::shell {
namespace {

constexpr const char* TARGET = "pelto::shell::tray";
constexpr std::size_t TRAY_COLOR_COUNT = 12;

// The tray's selection owner on the default screen, or 0.
::Window tray_manager(GdkDisplay* display) {
  // Returns 0 when there is no default display or it is not an X11 one, so tray_present is then
  // false.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // Screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str()));
}

std::vector<unsigned long> tray_colors() {
  GdkDisplay* display = gdk_display_get_default();
  const ::Window manager = tray_manager(display);
  if (manager == 0) return {};
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  // The trap swallows an X error, such as the owner window having gone since the lookup, and keeps
  // it from GDK's handler. Status and data then show the failure.
  gdk_x11_display_error_trap_push(display);
  const int status = XGetWindowProperty(
      GDK_DISPLAY_XDISPLAY(display), manager, gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_COLORS"),
      0, TRAY_COLOR_COUNT, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (status == Success && data != nullptr && format == 32) {
    // Xlib returns format-32 data as an array of long, one per item, so `count` longs are read
    // even where long is 64 bits.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// The glyph in one colour (or as drawn), `size` pixels on its longer side.
GdkPixbuf* glyph(const RgbaImage& icon, std::optional<Rgb> colour, int size) {
  // gdk_pixbuf_new_from_data does not copy, so the vector lives on the heap until the pixbuf's
  // destroy callback deletes it. Recolouring writes only the RGB bytes and keeps each pixel's
  // alpha.
  auto* pixels = new std::vector<unsigned char>(icon.rgba.begin(), icon.rgba.end());
  if (colour) {
    for (std::size_t i = 0; i + 3 < pixels->size(); i += 4) {
      (*pixels)[i] = colour->r;
      (*pixels)[i + 1] = colour->g;
      (*pixels)[i + 2] = colour->b;
    }
  }
  const int width = static_cast<int>(icon.width), height = static_cast<int>(icon.height);
  GdkPixbuf* whole = gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<unsigned char>*>(data); }, pixels);
  // A 32×16 icon at size 22 gives scale 0.6875 and a 22×11 result. The max(1, …) keeps a very thin
  // icon from rounding to zero.
  const double scale = static_cast<double>(size) / std::max(width, height);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(whole, std::max(1, static_cast<int>(std::lround(width * scale))),
                                              std::max(1, static_cast<int>(std::lround(height * scale))),
                                              GDK_INTERP_HYPER);
  // The scaled pixbuf is a new one, so releasing `whole` here frees the copied pixels.
  g_object_unref(whole);
  return scaled;
}

}  // namespace

std::optional<Rgb> tray_foreground(const std::vector<unsigned long>& colors) {
  // Covers the empty vector that tray_colors gives on any failure.
  if (colors.size() < TRAY_COLOR_COUNT) return std::nullopt;
  // 16-bit values become bytes: 0xffff gives 0xff and 0x8000 gives 0x80. Anything above 0xffff is
  // clamped first.
  const auto byte = [](unsigned long value) { return static_cast<unsigned char>(std::min(value, 0xffffUL) >> 8); };
  return Rgb{byte(colors[0]), byte(colors[1]), byte(colors[2])};
}

struct XEmbedIcon::Callbacks {
  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    if (self->on_click_) self->on_click_(self->at_icon(TrayButton::Left));
  }

  static void on_popup_menu(GtkStatusIcon* status_icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    // Without a menu, a right click is reported as a Right click at the icon.
    if (self->menu_.empty()) {
      if (self->on_click_) self->on_click_(self->at_icon(TrayButton::Right));
      return;
    }
    GtkWidget* menu = gtk_menu_new();
    for (std::size_t i = 0; i < self->menu_.size(); ++i) {
      GtkWidget* entry = gtk_menu_item_new_with_label(self->menu_[i].label.c_str());
      // The entry's index into menu_ rides on the widget, so on_menu_entry can find its item.
      g_object_set_data(G_OBJECT(entry), "corvane-tray-entry", GSIZE_TO_POINTER(i));
      g_signal_connect(entry, "activate", G_CALLBACK(on_menu_entry), self);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    // The menu frees itself once it is closed and its entry's activation has run.
    g_signal_connect(menu, "selection-done", G_CALLBACK(+[](GtkWidget* closed, gpointer) {
                       g_idle_add([](gpointer widget) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(widget));
                         return G_SOURCE_REMOVE;
                       }, closed);
                     }), nullptr);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, status_icon, button, time);
  }

  static void on_menu_entry(GtkMenuItem* entry, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(entry), "corvane-tray-entry"));
    // The bounds check keeps a stale index from reading past menu_.
    if (index < self->menu_.size() && self->on_click_) self->on_click_(self->at_icon(self->menu_[index].button));
  }

  static gboolean on_size_changed(GtkStatusIcon*, gint size, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    // Kept so that later redraws, on a theme change or on embedding, use the tray's size. TRUE
    // tells GTK the icon was updated.
    self->size_ = size;
    self->draw();
    return TRUE;
  }

  static void on_embedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    const bool embedded = gtk_status_icon_is_embedded(self->status_icon_);
    // The notification can come without a change; only real transitions log and redraw.
    if (embedded == self->embedded_) return;
    self->embedded_ = embedded;
    if (embedded) {
      log::info(TARGET, "Tray icon shown in the XEmbed system tray");
      // A new tray may ask for other colours.
      self->draw();
    }
  }
};

XEmbedIcon::XEmbedIcon(const TrayDescription& tray, ClickHandler on_click)
    : on_click_(std::move(on_click)), menu_(tray.menu), icon_(tray.icon), template_image_(tray.template_image) {
  // The subscription captures `this`, so the destructor unsubscribes before anything else.
  if (template_image_) theme_subscription_ = desktop_color_scheme().subscribe([this](Theme) { draw(); });
}

XEmbedIcon::~XEmbedIcon() {
  if (theme_subscription_ != 0) desktop_color_scheme().unsubscribe(theme_subscription_);
  set_shown(false);
}

bool XEmbedIcon::tray_present() { return tray_manager(gdk_display_get_default()) != 0; }

void XEmbedIcon::set_shown(bool shown) {
  // Repeated calls with the same value do nothing.
  if (shown == shown_) return;
  shown_ = shown;
  if (!shown) {
    // Taken out of the tray at once, and made anew for the next one.
    g_signal_handlers_disconnect_matched(status_icon_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(status_icon_);
    status_icon_ = nullptr;
    // Reset so that the next icon's first embedding logs and redraws.
    embedded_ = false;
    return;
  }
  status_icon_ = gtk_status_icon_new();
  g_signal_connect(status_icon_, "activate", G_CALLBACK(Callbacks::on_activate), this);
  g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(Callbacks::on_popup_menu), this);
  g_signal_connect(status_icon_, "size-changed", G_CALLBACK(Callbacks::on_size_changed), this);
  g_signal_connect(status_icon_, "notify::embedded", G_CALLBACK(Callbacks::on_embedded), this);
  // Drawn at once, at the default size until the tray reports one.
  draw();
}

void XEmbedIcon::draw() {
  if (status_icon_ == nullptr || icon_.rgba.empty()) return;
  std::optional<Rgb> colour;
  if (template_image_) {
    // The tray's own foreground where it gives one (i3bar does), else as on the desktop's panels.
    colour = tray_foreground(tray_colors());
    // Otherwise the colour stays empty and the glyph keeps its own colours.
    if (!colour && desktop_color_scheme().theme() == Theme::Dark) colour = WHITE;
  }
  // Until the tray tells its size, the size of most trays.
  GdkPixbuf* pixbuf = glyph(icon_, colour, size_ > 0 ? size_ : 22);
  gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf);
  g_object_unref(pixbuf);
}

TrayEvent XEmbedIcon::at_icon(TrayButton button) const {
  TrayEvent event;
  event.button = button;
  GdkRectangle area{};
  if (status_icon_ != nullptr && gtk_status_icon_get_geometry(status_icon_, nullptr, &area, nullptr)) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, area.x, area.y);
    const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    // The logical centre is scaled to physical pixels: x 100, width 22 and scale 2 give (100 + 11)
    // × 2 = 222.
    event.x = (area.x + area.width / 2.0) * scale;
    event.y = (area.y + area.height / 2.0) * scale;
    return event;
  }
  // Not docked yet: where the pointer is, as for a host that gives no position.
  const PhysicalPosition pointer = pointer_position();
  event.x = pointer.x;
  event.y = pointer.y;
  return event;
}

}  // namespace pelto::shell

// Ends the deprecation silence begun before the namespace.
G_GNUC_END_IGNORE_DEPRECATIONS
