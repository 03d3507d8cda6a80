#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/platform.h"

namespace pelto::services::linux {

// What the front-window readers share.

// Smallest width and height of a window that can stand for its application.
inline constexpr std::uint32_t MIN_FRONT_WINDOW_SIZE = 50;

// The object through which the agent's KWin script and GNOME Shell extension tell the focused window.
inline constexpr const char* FRONT_WINDOW_OBJECT = "/io/corvane/FrontWindow";
inline constexpr const char* FRONT_WINDOW_INTERFACE = "io.corvane.FrontWindow";

// What a process shows as its application.
struct ProcessApplication {
  std::string name;            // file name of the executable, else of the first argument, else the comm, else empty
  std::filesystem::path path;  // the executable, empty when the link cannot be read
};

// Reads PID/exe, PID/cmdline and PID/comm below `proc_root` (normally /proc).
ProcessApplication read_process_application(const std::filesystem::path& proc_root, std::int64_t pid);

// A compositor's word on its focused window.
struct FocusedWindow {
  std::int64_t pid = 0;  // 0 when no window of an application has the focus
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const FocusedWindow&) const = default;
};

// The front window that the focused window stands for: nothing for process 0 and for a window smaller
// than MIN_FRONT_WINDOW_SIZE either way; otherwise named after its process. Its window number is left 0.
std::optional<FrontWindow> focused_window_front(const FocusedWindow& focused, const std::filesystem::path& proc_root);

// A Wayland session, from the values of WAYLAND_DISPLAY and XDG_SESSION_TYPE (empty when unset).
bool is_wayland_session(std::string_view wayland_display, std::string_view session_type);
// This process's session is a Wayland session, by its environment.
bool in_wayland_session();

}  // namespace pelto::services::linux
