/*
 * Places a popup window through Sway's IPC, opening a new connection through ask for each query.
 * work_area reads GET_WORKSPACES and takes the rectangle of the focused workspace. move sends a
 * command that floats the window and puts it at an absolute position. When the command fails, a
 * GLib timer tries again every RETRY_MS, up to ATTEMPTS tries. The destructor removes any pending
 * timer.
 */
#include "services/linux/sway_placement.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "services/linux/sway_ipc.h"

namespace pelto::services::linux {
namespace {

// The target of the window module the placement came from.
constexpr const char* TARGET = "pelto::sway_placement";
// A shown window reaches Sway's tree within a few frames.
constexpr unsigned RETRY_MS = 20;
// 100 tries at 20 ms intervals give roughly two seconds of retries.
constexpr int ATTEMPTS = 100;

// The connection closes when ipc goes out of scope, so each call costs one connect.
Result<std::string> ask(const std::filesystem::path& socket, SwayMessage type, std::string_view payload = {}) {
  auto ipc = SwayIpc::connect(socket);
  if (!ipc) return fail(ipc.error());
  return ipc->request(type, payload);
}

}  // namespace

// Example: window 42 at (10, -5) gives "[id=42] floating enable, move absolute position 10 px -5
// px".
std::string sway_move_command(unsigned long window, std::int32_t x, std::int32_t y) {
  return "[id=" + std::to_string(window) + "] floating enable, move absolute position " + std::to_string(x) +
         " px " + std::to_string(y) + " px";
}

// An empty array, text that is not an array, or any element without success true counts as
// failure.
bool sway_commands_succeeded(std::string_view reply) {
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_array() || json.empty()) return false;
  for (const auto& result : json) {
    if (!result.is_object() || !result.contains("success") || result["success"] != true) return false;
  }
  return true;
}

std::optional<ScreenArea> sway_focused_work_area(std::string_view reply) {
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  for (const auto& workspace : json) {
    // Only the first focused workspace counts; if its rect is missing or bad, the result is
    // nothing and no other workspace is tried.
    if (!workspace.is_object() || workspace.value("focused", false) != true) continue;
    const auto rect = workspace.find("rect");
    if (rect == workspace.end() || !rect->is_object()) return std::nullopt;
    const auto number = [&](const char* key) -> std::optional<std::int64_t> {
      const auto it = rect->find(key);
      if (it == rect->end() || !it->is_number_integer()) return std::nullopt;
      return it->get<std::int64_t>();
    };
    const auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    // A width or height of zero or less is rejected before the casts to unsigned.
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    return ScreenArea{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y),
                      static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
  }
  return std::nullopt;
}

SwayPlacement::~SwayPlacement() {
  // Removing the source keeps the callback from running with a dangling this.
  if (retry_ != 0) g_source_remove(retry_);
}

std::optional<ScreenArea> SwayPlacement::work_area() const {
  auto reply = ask(socket_, SwayMessage::GET_WORKSPACES);
  if (!reply) {
    log::debug(TARGET, "No work area from Sway: {}", reply.error());
    return std::nullopt;
  }
  return sway_focused_work_area(*reply);
}

void SwayPlacement::move(unsigned long window, std::int32_t x, std::int32_t y) {
  // The target is stored in members so that a timer already running moves the window to the newest
  // position.
  window_ = window;
  x_ = x;
  y_ = y;
  attempts_ = 0;
  // If a timer is already running, it takes over the new target and its count restarts at zero.
  // Otherwise one try is made at once, and a timer is started only if that try fails.
  if (retry_ != 0 || try_move()) return;
  retry_ = g_timeout_add(RETRY_MS, [](gpointer data) -> gboolean {
    auto* self = static_cast<SwayPlacement*>(data);
    // The timer stops on success or once attempts_ reaches ATTEMPTS. retry_ is cleared so the
    // destructor does not remove a source that is already finished.
    if (!self->try_move() && ++self->attempts_ < ATTEMPTS) return G_SOURCE_CONTINUE;
    self->retry_ = 0;
    return G_SOURCE_REMOVE;
  }, this);
}

bool SwayPlacement::try_move() {
  auto reply = ask(socket_, SwayMessage::RUN_COMMAND, sway_move_command(window_, x_, y_));
  if (reply && sway_commands_succeeded(*reply)) return true;
  // The warning is given only on the try that ends the series. It shows Sway's reply when there
  // was one, and the connection error otherwise.
  if (attempts_ + 1 >= ATTEMPTS) log::warn(TARGET, "Sway did not move the popup: {}", reply ? *reply : reply.error());
  return false;
}

}  // namespace pelto::services::linux
