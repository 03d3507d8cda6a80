#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GtkSettings GtkSettings;

namespace pelto::shell {

enum class Theme { Light, Dark };

// "dark" or "light".
std::string_view theme_name(Theme theme);
// Dark when GTK prefers the dark variant or the theme's name names one ("Adwaita-dark", "Adwaita:dark").
Theme theme_from(bool prefer_dark, std::string_view gtk_theme_name);
// The theme that GTK draws with by these settings; GTK_THEME, when set, names it instead of the settings.
Theme gtk_settings_theme(GtkSettings* settings);

// The freedesktop appearance setting "color-scheme" as the settings portal gives it: 0 no preference,
// 1 prefer dark, 2 prefer light. None for any other value or type; the portal's older Read method boxes
// the value once more, which is taken too.
std::optional<std::uint32_t> parse_color_scheme(GVariant* value);

// Whether the desktop draws dark: the colour scheme when it states a preference, else GTK's theme.
Theme desktop_theme(std::optional<std::uint32_t> color_scheme, Theme gtk_theme);

// Follows the desktop's colour scheme: the settings portal (org.freedesktop.portal.Settings) while one runs
// on the session bus, and GTK's dark-theme preference always. Main thread only.
class DesktopColorScheme {
 public:
  using Handler = std::function<void(Theme)>;

  DesktopColorScheme();
  ~DesktopColorScheme();
  DesktopColorScheme(const DesktopColorScheme&) = delete;
  DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;

  // Starts asking the portal on this connection; it is not started for it when it does not run.
  void watch_portal(GDBusConnection* connection);
  // The same on the session bus, once it is connected.
  void watch_session_bus();
  Theme theme() const;

  // Calls the handler whenever the answer of theme() changes, until unsubscribed by the number returned.
  unsigned subscribe(Handler handler);
  void unsubscribe(unsigned subscription);

  struct Callbacks;

 private:
  void set_color_scheme(std::optional<std::uint32_t> value);
  void changed();

  std::map<unsigned, Handler> handlers_;
  unsigned next_subscription_ = 0;
  GDBusConnection* connection_ = nullptr;
  std::optional<std::uint32_t> color_scheme_;
  Theme last_;
  unsigned watch_id_ = 0;
  unsigned signal_id_ = 0;
  unsigned long settings_handlers_[2] = {0, 0};
  void* cancellable_ = nullptr;
};

// The one colour scheme that the tray glyph and the pages follow, watching the session bus's portal. Made
// at the first call, which must come after GTK is initialised; it lasts as long as the process.
DesktopColorScheme& desktop_color_scheme();

}  // namespace pelto::shell
