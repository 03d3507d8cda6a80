#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/application.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;
typedef struct _DbusmenuServer DbusmenuServer;

namespace pelto::shell {

struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
};
inline constexpr Rgb WHITE{255, 255, 255};

// ARGB32 pixels with the bytes of each in big-endian order (A, R, G, B), as StatusNotifierItem wants them;
// with a colour, every pixel takes it and keeps its alpha.
std::vector<unsigned char> argb32_from_rgba(const RgbaImage& image, std::optional<Rgb> colour = std::nullopt);

// Writes the icon theme files below the folder, replacing what is there; false when one cannot be written.
[[nodiscard]] bool write_icon_theme(const std::string& folder, const AssetSet& files);

class DesktopColorScheme;

// The tray icon as a StatusNotifierItem on the session bus. It registers with org.kde.StatusNotifierWatcher
// when one is there and again whenever one appears. Its menu, when it has entries, is exported over
// com.canonical.dbusmenu: hosts that open a menu on every click (GNOME's AppIndicator extension) show no
// item without one; the others send Activate for a left click.
class StatusNotifierItem {
 public:
  using ClickHandler = std::function<void(const TrayEvent&)>;

  StatusNotifierItem(std::string id, const TrayDescription& tray, ClickHandler on_click);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Connects to the session bus in the background; without one, logs one warning and does nothing.
  void start();

  const std::string& bus_name() const { return bus_name_; }
  bool is_registered() const { return registered_; }

  struct Callbacks;

 private:
  void register_with_watcher();
  void export_menu();
  void draw_for(Theme panel);

  std::string id_;
  std::string title_;
  std::string tooltip_;
  std::string bus_name_;
  ClickHandler on_click_;
  std::vector<TrayMenuItem> menu_;
  DbusmenuServer* menu_server_ = nullptr;
  RgbaImage icon_;
  std::unique_ptr<DesktopColorScheme> color_scheme_;
  std::string icon_name_;
  std::string icon_theme_path_;
  GVariant* pixmap_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  unsigned owner_id_ = 0;
  unsigned watch_id_ = 0;
  bool registered_ = false;
  bool warned_ = false;
};

}  // namespace pelto::shell
