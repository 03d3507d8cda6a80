#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/application.h"
#include "base/image.h"

typedef struct _GtkStatusIcon GtkStatusIcon;

namespace pelto::shell {

// The foreground colour that an XEmbed system tray asks its icons to draw in (_NET_SYSTEM_TRAY_COLORS: twelve
// 16-bit values, foreground first); none when the property is missing or short.
std::optional<Rgb> tray_foreground(const std::vector<unsigned long>& colors);

// The tray icon in the older XEmbed system tray (_NET_SYSTEM_TRAY_S0) of trays that know no StatusNotifierItem:
// i3bar, tint2, trayer, stalonetray. GTK docks it whenever a tray takes the selection. A left click and the
// menu's entries are reported as clicks at the icon's centre. Main thread only.
class XEmbedIcon {
 public:
  using ClickHandler = std::function<void(const TrayEvent&)>;

  XEmbedIcon(const TrayDescription& tray, ClickHandler on_click);
  ~XEmbedIcon();
  XEmbedIcon(const XEmbedIcon&) = delete;
  XEmbedIcon& operator=(const XEmbedIcon&) = delete;

  // Docks the icon in the tray, now or when one appears, or takes it out.
  void set_shown(bool shown);
  bool is_shown() const { return shown_; }
  // An XEmbed tray owns the selection of the default screen.
  static bool tray_present();

  struct Callbacks;

 private:
  void draw();
  TrayEvent at_icon(TrayButton button) const;

  ClickHandler on_click_;
  std::vector<TrayMenuItem> menu_;
  RgbaImage icon_;
  bool template_image_;
  GtkStatusIcon* status_icon_ = nullptr;
  int size_ = 0;
  bool shown_ = false;
  bool embedded_ = false;
  unsigned theme_subscription_ = 0;
};

}  // namespace pelto::shell
