/*
 * Tracks whether the desktop draws dark or light and tells subscribers when that changes. The
 * theme combines the settings portal's color-scheme key with GTK's own preference, which counts
 * only while the portal gives no usable value. The key is read over the session bus when the
 * portal appears and updated by its SettingChanged signal. Every input ends in changed(), which
 * compares the combined theme with the last one and calls the handlers only on a difference. One
 * shared instance, made on first use and never destroyed, starts watching the session bus at once.
 */
#include "shell/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "base/ascii_case.h"
#include "base/logging.h"

namespace pelto::shell {
namespace {

constexpr const char* TARGET = "pelto::shell::color_scheme";
constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";

// Case-insensitive: Adwaita-Dark, Yaru:dark and Foo_dark count as dark, Darkness does not.
bool ends_with_dark(std::string_view name) {
  const std::string lower = to_ascii_lower(name);
  return lower.ends_with("-dark") || lower.ends_with(":dark") || lower.ends_with("_dark");
}

Theme gtk_theme() {
  // Light when GTK has no default settings object.
  GtkSettings* settings = gtk_settings_get_default();
  return settings != nullptr ? gtk_settings_theme(settings) : Theme::Light;
}

}  // namespace

std::string_view theme_name(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

Theme theme_from(bool prefer_dark, std::string_view gtk_theme_name) {
  // Either the preference or a theme name ending in dark makes it dark.
  return prefer_dark || ends_with_dark(gtk_theme_name) ? Theme::Dark : Theme::Light;
}

Theme gtk_settings_theme(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  // GTK_THEME, when set, replaces the configured theme name; the dark preference counts either
  // way.
  const char* forced = g_getenv("GTK_THEME");
  const std::string theme = forced != nullptr ? forced : name != nullptr ? name : "";
  g_free(name);
  return theme_from(prefer_dark, theme);
}

std::optional<std::uint32_t> parse_color_scheme(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  // Takes its own reference so each path can unref inner alike; the caller's value is left as it
  // was.
  GVariant* inner = g_variant_ref(value);
  // A value boxed in at most two variants.
  for (int depth = 0; depth < 2 && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* unboxed = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unboxed;
  }
  std::optional<std::uint32_t> scheme;
  // Anything but a uint32 from 0 to 2 gives none, so desktop_theme falls back to GTK.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(inner) <= 2) {
    scheme = g_variant_get_uint32(inner);
  }
  g_variant_unref(inner);
  return scheme;
}

Theme desktop_theme(std::optional<std::uint32_t> color_scheme, Theme gtk) {
  // 1 is dark, 2 is light; 0, none or anything else leaves GTK's choice.
  if (color_scheme == 1u) return Theme::Dark;
  if (color_scheme == 2u) return Theme::Light;
  return gtk;
}

struct DesktopColorScheme::Callbacks {
  // A change of either GTK property re-evaluates the combined theme.
  static void on_gtk_setting(GObject*, GParamSpec*, gpointer data) { static_cast<DesktopColorScheme*>(data)->changed(); }

  static void on_portal_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<DesktopColorScheme*>(data);
    // Asks the owner that just appeared, without auto-starting a portal.
    g_dbus_connection_call(connection, owner, PORTAL_PATH, SETTINGS_INTERFACE, "ReadOne",
                           g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, G_CANCELLABLE(self->cancellable_), on_read_one, self);
  }

  static void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // With no portal, GTK's preference counts again.
    static_cast<DesktopColorScheme*>(data)->set_color_scheme(std::nullopt);
  }

  static void on_read_one(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer == nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      const bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_error_free(error);
      // A cancelled call returns before data is used.
      if (cancelled) return;
      auto* self = static_cast<DesktopColorScheme*>(data);
      // Portals before version 2 have only Read.
      if (old_portal) {
        g_dbus_connection_call(G_DBUS_CONNECTION(source), PORTAL_NAME, PORTAL_PATH, SETTINGS_INTERFACE, "Read",
                               g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, G_CANCELLABLE(self->cancellable_), on_read_one,
                               self);
      }
      return;
    }
    // The reply is (v): its first child is the value still boxed, which parse_color_scheme
    // unwraps.
    GVariant* value = g_variant_get_child_value(answer, 0);
    static_cast<DesktopColorScheme*>(data)->set_color_scheme(parse_color_scheme(value));
    g_variant_unref(value);
    g_variant_unref(answer);
  }

  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    // Other namespaces and keys are ignored.
    if (std::string_view(space) == APPEARANCE && std::string_view(key) == COLOR_SCHEME) {
      static_cast<DesktopColorScheme*>(data)->set_color_scheme(parse_color_scheme(value));
    }
    g_variant_unref(value);
  }
};

// last_ starts from GTK alone, so the first portal answer notifies only if it disagrees with GTK.
DesktopColorScheme::DesktopColorScheme() : last_(gtk_theme()) {
  cancellable_ = g_cancellable_new();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    settings_handlers_[0] = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                             G_CALLBACK(Callbacks::on_gtk_setting), this);
    settings_handlers_[1] =
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(Callbacks::on_gtk_setting), this);
  }
}

DesktopColorScheme::~DesktopColorScheme() {
  g_cancellable_cancel(G_CANCELLABLE(cancellable_));
  g_object_unref(cancellable_);
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (signal_id_ != 0) g_dbus_connection_signal_unsubscribe(connection_, signal_id_);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (const auto handler : settings_handlers_) {
      if (handler != 0) g_signal_handler_disconnect(settings, handler);
    }
  }
}

void DesktopColorScheme::watch_portal(GDBusConnection* connection) {
  // Only the first connection is watched; later calls do nothing.
  if (connection_ != nullptr) return;
  connection_ = connection;
  // Only the portal's own word counts.
  signal_id_ = g_dbus_connection_signal_subscribe(connection, PORTAL_NAME, SETTINGS_INTERFACE, "SettingChanged",
                                                  PORTAL_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  Callbacks::on_setting_changed, this, nullptr);
  watch_id_ = g_bus_watch_name_on_connection(connection, PORTAL_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             Callbacks::on_portal_appeared, Callbacks::on_portal_vanished, this,
                                             nullptr);
}

void DesktopColorScheme::watch_session_bus() {
  g_bus_get(
      G_BUS_TYPE_SESSION, G_CANCELLABLE(cancellable_),
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        if (connection == nullptr) {
          // Without a session bus there is no portal: GTK's preference alone counts.
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::debug(TARGET, "No session bus for the settings portal: {}", error->message);
          }
          g_error_free(error);
          return;
        }
        // Kept: the connection must outlive the subscriptions, and the shared one lasts as long as the process.
        static_cast<DesktopColorScheme*>(data)->watch_portal(connection);
      },
      this);
}

unsigned DesktopColorScheme::subscribe(Handler handler) {
  // Ids start at 1 and are never reused, so 0 can stand for no subscription, as ~Impl tests.
  handlers_.emplace(++next_subscription_, std::move(handler));
  return next_subscription_;
}

void DesktopColorScheme::unsubscribe(unsigned subscription) { handlers_.erase(subscription); }

Theme DesktopColorScheme::theme() const { return desktop_theme(color_scheme_, gtk_theme()); }

void DesktopColorScheme::set_color_scheme(std::optional<std::uint32_t> value) {
  color_scheme_ = value;
  changed();
}

void DesktopColorScheme::changed() {
  const Theme now = theme();
  if (now == last_) return;
  last_ = now;
  log::debug(TARGET, "The desktop draws {} now", theme_name(now));
  // A handler may unsubscribe itself or another.
  for (unsigned id = 0; id <= next_subscription_; ++id) {
    const auto it = handlers_.find(id);
    if (it == handlers_.end()) continue;
    const Handler handler = it->second;
    handler(now);
  }
}

DesktopColorScheme& desktop_color_scheme() {
  // Never destroyed: the portal's signals may come up to the process's end.
  static DesktopColorScheme* const shared = [] {
    auto* scheme = new DesktopColorScheme();
    scheme->watch_session_bus();
    return scheme;
  }();
  return *shared;
}

}  // namespace pelto::shell
