#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/linux/front_window.h"
#include "services/linux/session_bus.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The name under which KWin keeps the agent's script; a new reader replaces the script of the one before.
inline constexpr const char* KWIN_SCRIPT_PLUGIN = "corvane-front-window";

// The KWin script that reports the active window to `agent` (a unique bus name), at once and at every
// activation, as three decimal texts: process id, width and height (all "0" when no application's window
// is active). Texts, because KWin's script engines hand numbers over as integers or doubles.
std::string kwin_script(const std::string& agent);

// The report of the script; nothing when a text is not a decimal number that fits.
std::optional<FocusedWindow> parse_kwin_report(std::string_view pid, std::string_view width, std::string_view height);

// The front window of a KWin session (KDE Plasma): a script of the agent's own, loaded and run through
// KWin's scripting interface, reports every activation to this reader over the session bus. Reports come
// only from the connection that owns org.kde.KWin when the script is loaded; any other caller is refused.
class KWinFrontWindowReader final : public FrontWindowReader {
 public:
  // Loads and runs the script. Fails when KWin is not on the bus or does not take the script.
  [[nodiscard]] static Result<std::unique_ptr<KWinFrontWindowReader>> start(SessionBus bus,
                                                                             std::filesystem::path proc_root = "/proc");
  ~KWinFrontWindowReader() override;
  KWinFrontWindowReader(const KWinFrontWindowReader&) = delete;
  KWinFrontWindowReader& operator=(const KWinFrontWindowReader&) = delete;

  std::optional<FrontWindow> front_window() override;

 private:
  KWinFrontWindowReader(SessionBus bus, std::filesystem::path proc_root);
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  SessionBus bus_;
  std::filesystem::path proc_root_;
  std::string kwin_owner_;
  std::filesystem::path script_file_;
  unsigned registration_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<FocusedWindow> focused_;
};

}  // namespace pelto::services::linux
