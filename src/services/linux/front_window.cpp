#include "services/linux/front_window.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/file_io.h"

namespace pelto::services::linux {
namespace {

constexpr std::string_view DELETED_SUFFIX = " (deleted)";

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text before the first separator; empty where the file cannot be read.
std::string first_part(const std::filesystem::path& file, char separator) {
  const auto content = read_text_file(file);
  if (!content) return {};
  return content->substr(0, content->find(separator));
}

}  // namespace

ProcessApplication read_process_application(const std::filesystem::path& proc_root, std::int64_t pid) {
  const auto folder = proc_root / std::to_string(pid);
  std::array<char, PATH_MAX> link{};
  const auto length = ::readlink((folder / "exe").c_str(), link.data(), link.size());
  if (length > 0 && static_cast<std::size_t>(length) < link.size()) {
    std::string_view text(link.data(), static_cast<std::size_t>(length));
    // A running program whose file was replaced (an update) keeps its name.
    if (text.size() > DELETED_SUFFIX.size() && text.ends_with(DELETED_SUFFIX))
      text.remove_suffix(DELETED_SUFFIX.size());
    std::filesystem::path executable(text);
    return {executable.filename().string(), executable};
  }
  // The kernel cuts comm to 15 bytes, which would never match a monitored name.
  if (auto name = file_name(first_part(folder / "cmdline", '\0')); !name.empty()) return {std::move(name), {}};
  return {first_part(folder / "comm", '\n'), {}};
}

std::optional<FrontWindow> focused_window_front(const FocusedWindow& focused, const std::filesystem::path& proc_root) {
  if (focused.pid <= 0 || focused.width < MIN_FRONT_WINDOW_SIZE || focused.height < MIN_FRONT_WINDOW_SIZE)
    return std::nullopt;
  FrontWindow front;
  front.process_id = focused.pid;
  front.width = focused.width;
  front.height = focused.height;
  auto application = read_process_application(proc_root, focused.pid);
  front.app_name = std::move(application.name);
  front.app_path = std::move(application.path);
  return front;
}

bool is_wayland_session(std::string_view wayland_display, std::string_view session_type) {
  return !wayland_display.empty() || session_type == "wayland";
}

bool in_wayland_session() {
  const auto environment = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  return is_wayland_session(environment("WAYLAND_DISPLAY"), environment("XDG_SESSION_TYPE"));
}

}  // namespace pelto::services::linux
