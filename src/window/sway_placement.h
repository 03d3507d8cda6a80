#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "window/popup_position.h"

namespace pelto {

// Sway places a floating window itself, in the middle of its output, whatever position the window asks for,
// and again at each of its resizes; the popup is moved through Sway's IPC instead.
class SwayPlacement {
 public:
  explicit SwayPlacement(std::filesystem::path socket) : socket_(std::move(socket)) {}
  ~SwayPlacement();
  SwayPlacement(const SwayPlacement&) = delete;
  SwayPlacement& operator=(const SwayPlacement&) = delete;

  // The session's Sway, from SWAYSOCK; none elsewhere.
  static SwayPlacement* of_session();

  // The part of the focused output that its bars leave free; none when Sway does not answer.
  std::optional<WorkArea> work_area() const;
  // Moves the X11 window there, again a little later while Sway does not manage it yet (just shown).
  void move(unsigned long window, PopupPosition position);

 private:
  bool try_move();

  std::filesystem::path socket_;
  unsigned long window_ = 0;
  PopupPosition position_;
  unsigned retry_ = 0;
  int attempts_ = 0;
};

// The IPC command that makes the window floating and moves it to the position, in layout pixels.
std::string sway_move_command(unsigned long window, PopupPosition position);
// Whether every command of a RUN_COMMAND reply succeeded.
bool sway_commands_succeeded(std::string_view reply);
// The rectangle of the focused workspace in a GET_WORKSPACES reply: its output less the bars.
std::optional<WorkArea> sway_focused_work_area(std::string_view reply);

}  // namespace pelto
