#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/platform.h"

namespace pelto::services::linux {

// The X protocol's window None, and the input focus PointerRoot.
inline constexpr std::uint32_t X11_NONE = 0;
inline constexpr std::uint32_t X11_POINTER_ROOT = 1;

// What the X server tells of one window, as far as it has been asked: its process, its shape and its place in
// the tree are asked apart, each only where the choice of the front window reads it.
struct X11Window {
  // The process of the client that created it as the server knows it, else the _NET_WM_PID it states; none
  // where neither tells (a client of another machine, a window that is gone).
  std::optional<std::uint32_t> pid = {};
  bool exists = false;    // the server still knows it
  bool viewable = false;  // mapped, and so is every window it lies in
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool dock_or_desktop = false;  // _NET_WM_WINDOW_TYPE_DOCK or _NET_WM_WINDOW_TYPE_DESKTOP
  bool managed = false;          // a window manager gave it WM_STATE
  std::optional<std::uint32_t> parent = {};  // none where its tree cannot be read
  std::vector<std::uint32_t> children = {};
  // Which parts are told: the process; existence, view, size and type; state, parent and children.
  bool pid_known = false;
  bool shape_known = false;
  bool tree_known = false;
};

// What the choice of the front window reads of an X server.
struct X11Desktop {
  std::uint32_t root = 0;
  // _NET_ACTIVE_WINDOW: absent where the window manager sets none; X11_NONE where it names no window.
  std::optional<std::uint32_t> active = {};
  // _NET_CLIENT_LIST_STACKING, from the bottom up; absent where the window manager keeps none.
  std::optional<std::vector<std::uint32_t>> stacking = {};
  // Asked only without _NET_ACTIVE_WINDOW: the input focus (X11_NONE, X11_POINTER_ROOT or a window), and
  // where it follows the pointer the child of the root under the pointer (X11_NONE: none).
  std::optional<std::uint32_t> focus = {};
  std::optional<std::uint32_t> pointer_child = {};
  std::unordered_map<std::uint32_t, X11Window> windows = {};
};

// What the choice has to be told before it can be made.
struct X11Questions {
  bool focus = false;
  bool pointer_child = false;
  std::vector<std::uint32_t> pids = {};
  std::vector<std::uint32_t> shapes = {};
  std::vector<std::uint32_t> trees = {};

  bool empty() const { return !focus && !pointer_child && pids.empty() && shapes.empty() && trees.empty(); }
};

struct X11Choice {
  // Where not empty: what to learn, then to choose again.
  X11Questions questions;
  // The front window once nothing is left to ask; none where no window counts.
  std::optional<std::uint32_t> front;
  // The windows whose process and those whose shape the choice read: what the next sample asks for along
  // with the root's properties, since the desk seldom changes between two samples.
  std::vector<std::uint32_t> pids_read;
  std::vector<std::uint32_t> shapes_read;
};

// The front window of the desktop: the frontmost window in the stacking list of the active window's process
// that counts (viewable, neither dock nor desktop, at least MIN_FRONT_WINDOW_SIZE either way); without the
// list, the active window itself where it counts. Without _NET_ACTIVE_WINDOW the window that holds the input
// focus stands in for the active one: the first window from the focus up that a window manager manages, else
// the child of the root it lies in; where the focus follows the pointer, the managed window within the
// root's child under the pointer (a frame holds it), else that child. It asks for what it reads, and at once
// for what it is likely to read next: with the active window's process the processes of the whole list, with
// the process of a window those of the windows below it, with its shape those of the windows below of the
// same process.
X11Choice choose_x11_front_window(const X11Desktop& desktop);

// The front window over one X connection, opened on first use and kept; a lost connection is reopened at
// the next read. A window's process is the one the X server knows as the client that created it, and only
// where the server cannot tell (no X-Resource extension 1.2) the _NET_WM_PID that the window states.
// Without _NET_ACTIVE_WINDOW the window that holds the input focus stands in for the active one, and
// without _NET_CLIENT_LIST_STACKING the active window is taken as it is.
class X11FrontWindowReader final : public FrontWindowReader {
 public:
  // An empty display name means $DISPLAY. `xwayland`: the X server is the XWayland of a Wayland session,
  // whose active window is none while a Wayland-native window has the focus.
  explicit X11FrontWindowReader(std::string display_name = {}, std::filesystem::path proc_root = "/proc",
                                bool xwayland = false);
  ~X11FrontWindowReader() override;
  X11FrontWindowReader(const X11FrontWindowReader&) = delete;
  X11FrontWindowReader& operator=(const X11FrontWindowReader&) = delete;

  std::optional<FrontWindow> front_window() override;
  // Through XWayland, an active window of none: an application that the X server does not see is in front.
  // On an X11 desktop the window manager sets none between two windows, and the session goes on.
  bool found_nothing_in_front() const override { return nothing_in_front_; }

  // X errors met on this reader's connections so far.
  std::uint64_t x_error_count() const;

 private:
  struct Connection;
  void close_connection();

  std::string display_name_;
  std::filesystem::path proc_root_;
  bool xwayland_ = false;
  bool nothing_in_front_ = false;
  std::unique_ptr<Connection> connection_;
  std::atomic<std::uint64_t> x_errors_{0};
};

}  // namespace pelto::services::linux
