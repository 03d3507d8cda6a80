#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "services/platform.h"

namespace pelto::services::linux {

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
