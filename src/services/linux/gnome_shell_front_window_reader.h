#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/linux/front_window.h"
#include "services/linux/session_bus.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The agent's own GNOME Shell extension, which publishes the focused window on the Shell's connection.
inline constexpr const char* GNOME_EXTENSION_UUID = "front-window@corvane.io";
// The first Shell version that loads extensions as ES modules.
inline constexpr int GNOME_MODULE_EXTENSIONS_VERSION = 45;

// The major number of a Shell version text such as "43.9" or "46.beta"; nothing when there is none.
std::optional<int> parse_shell_major_version(std::string_view version);

// The extension's files for a Shell of that major version, by file name.
std::map<std::string, std::string> gnome_extension_files(int shell_major_version);

// Where the Shell finds the extension: in a system data folder, as the package installs it, or in the
// user's own.
enum class GnomeExtensionCopy { System, User };

// Puts the extension where the Shell looks for it: nothing where one of the system data folders (all but
// the first of `data_folders`, the user's) holds its files as this Shell version needs them; else its files
// in <data_folders[0]>/gnome-shell/extensions/<uuid>/, each written whole where it differs.
[[nodiscard]] Result<GnomeExtensionCopy> install_gnome_extension(const std::vector<std::filesystem::path>& data_folders,
                                                                 int shell_major_version);

// Whether any of the data folders holds the extension.
bool gnome_extension_installed(const std::vector<std::filesystem::path>& data_folders);

// Adds the extension to the Shell's enabled-extensions, unless the user has disabled it (it is in
// disabled-extensions, which is never changed). Fails when the Shell's settings schema is not installed.
[[nodiscard]] Result<void> enable_gnome_extension();

// Whether the Shell's settings let the extension run: in enabled-extensions, not in disabled-extensions,
// and user extensions not turned off (disable-user-extensions). Fails as enable_gnome_extension does.
[[nodiscard]] Result<bool> gnome_extension_allowed();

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
