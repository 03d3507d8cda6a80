#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"
#include "services/linux/front_window.h"
#include "services/linux/session_bus.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The front window of a GNOME Shell session, from the extension: asked once, then followed through the
// signal it sends whenever the focus moves, taken only from the connection that owns org.gnome.Shell.
// While the extension has not spoken (on Wayland, until the next login after it was installed), the
// fallback reader serves; a Shell that leaves the bus is asked again once it is back.
class GnomeShellFrontWindowReader final : public FrontWindowReader {
 public:
  GnomeShellFrontWindowReader(SessionBus bus, std::unique_ptr<FrontWindowReader> fallback,
                              std::filesystem::path proc_root = "/proc");
  ~GnomeShellFrontWindowReader() override;
  GnomeShellFrontWindowReader(const GnomeShellFrontWindowReader&) = delete;
  GnomeShellFrontWindowReader& operator=(const GnomeShellFrontWindowReader&) = delete;

  std::optional<FrontWindow> front_window() override;
  // What the fallback reader found, while it serves.
  bool found_nothing_in_front() const override;

  // What the extension says now; an error when it does not answer.
  [[nodiscard]] Result<FocusedWindow> ask_extension() const;

 private:
  static void on_front_window_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                      GVariant* parameters, gpointer self);
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self);

  SessionBus bus_;
  std::unique_ptr<FrontWindowReader> fallback_;
  std::filesystem::path proc_root_;
  unsigned front_subscription_ = 0;
  unsigned owner_subscription_ = 0;
  bool asked_ = false;
  bool falling_back_ = false;
  std::optional<FocusedWindow> focused_;
};

}  // namespace pelto::services::linux
