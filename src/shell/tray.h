#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/application.h"
#include "shell/xembed_icon.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;
typedef struct _DbusmenuServer DbusmenuServer;

namespace pelto::shell {

// ARGB32 pixels with the bytes of each in big-endian order (A, R, G, B), as StatusNotifierItem wants them;
// with a colour, every pixel takes it and keeps its alpha.
std::vector<unsigned char> argb32_from_rgba(const RgbaImage& image, std::optional<Rgb> colour = std::nullopt);

// Writes the icon theme files below the folder, replacing what is there; false when one cannot be written.
[[nodiscard]] bool write_icon_theme(const std::string& folder, const AssetSet& files);

// The tray icon as a StatusNotifierItem on the session bus. It registers with org.kde.StatusNotifierWatcher
// when one is there and again whenever one appears. Its menu, when it has entries, is exported over
// com.canonical.dbusmenu: hosts that open a menu on every click (GNOME's AppIndicator extension) show no
// item without one; the others send Activate for a left click.
class StatusNotifierItem {
 public:
  using ClickHandler = std::function<void(const TrayEvent&)>;
  // Told true once a watcher has taken the item, false when it goes or when none can be had.
  using WatcherHandler = std::function<void(bool)>;

  StatusNotifierItem(std::string id, const TrayDescription& tray, ClickHandler on_click);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Connects to the session bus in the background; without one, logs one warning and does nothing.
  void start(WatcherHandler on_watcher = {});

  const std::string& bus_name() const { return bus_name_; }
  bool is_registered() const { return registered_; }
  // Exported on a session bus, where a watcher may take it.
  bool on_bus() const { return object_id_ != 0; }

  struct Callbacks;

 private:
  void register_with_watcher();
  void export_menu();
  void draw_for(Theme panel);

  void watched(bool watched);

  std::string id_;
  std::string title_;
  std::string tooltip_;
  std::string bus_name_;
  ClickHandler on_click_;
  WatcherHandler on_watcher_;
  std::vector<TrayMenuItem> menu_;
  DbusmenuServer* menu_server_ = nullptr;
  RgbaImage icon_;
  unsigned theme_subscription_ = 0;
  std::string icon_name_;
  std::string icon_theme_path_;
  GVariant* pixmap_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  unsigned owner_id_ = 0;
  unsigned watch_id_ = 0;
  bool registered_ = false;
};

// The tray icon on the tray the desktop has: the StatusNotifierItem while a StatusNotifierWatcher takes it,
// else the XEmbed icon, which a tray of that older kind docks; back to the item when a watcher appears.
class TrayIcon {
 public:
  TrayIcon(std::string id, const TrayDescription& tray, StatusNotifierItem::ClickHandler on_click);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void start();

 private:
  StatusNotifierItem item_;
  XEmbedIcon xembed_;
  bool warned_ = false;
};

}  // namespace pelto::shell
