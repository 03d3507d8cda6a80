#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/platform.h"

namespace pelto::services::linux {

// The popup placed through Sway's IPC.
class SwayPlacement final : public CompositorPlacement {
 public:
  explicit SwayPlacement(std::filesystem::path socket) : socket_(std::move(socket)) {}
  ~SwayPlacement() override;
  SwayPlacement(const SwayPlacement&) = delete;
  SwayPlacement& operator=(const SwayPlacement&) = delete;

  std::optional<ScreenArea> work_area() const override;
  void move(unsigned long window, std::int32_t x, std::int32_t y) override;

 private:
  bool try_move();

  std::filesystem::path socket_;
  unsigned long window_ = 0;
  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  unsigned retry_ = 0;
  int attempts_ = 0;
};

// The IPC command that makes the window floating and moves it to the position, in layout pixels.
std::string sway_move_command(unsigned long window, std::int32_t x, std::int32_t y);
// Whether every command of a RUN_COMMAND reply succeeded.
bool sway_commands_succeeded(std::string_view reply);
// The rectangle of the focused workspace in a GET_WORKSPACES reply: its output less the bars.
std::optional<ScreenArea> sway_focused_work_area(std::string_view reply);

}  // namespace pelto::services::linux
