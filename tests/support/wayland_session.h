#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace pelto::testing {

// What a headless compositor of a test runs in: a folder of its own with a home and a runtime folder.
// The compositor's Wayland socket is given by its full path, so a client needs nothing else of it.
class WaylandCompositor {
 public:
  virtual ~WaylandCompositor();
  WaylandCompositor(const WaylandCompositor&) = delete;
  WaylandCompositor& operator=(const WaylandCompositor&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  const std::filesystem::path& wayland_socket() const { return wayland_socket_; }
  // The output and error of the compositor, for failure messages.
  std::string output() const;

  // The environment of a program of this desktop: the home, the runtime folder, the Wayland socket,
  // GDK_BACKEND=wayland, NO_AT_BRIDGE=1 and the search path.
  std::map<std::string, std::string> client_environment() const;

 protected:
  WaylandCompositor();
  // Waits until the runtime folder holds a Wayland socket; throws with the compositor's output when none comes.
  void wait_for_wayland_socket();

  std::unique_ptr<TempDir> folder_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::filesystem::path wayland_socket_;
  std::unique_ptr<AgentProcess> compositor_;
};

// What a Sway session has beyond its 1280 x 800 output: its X server, and a bar along the top edge
// (swaybar, which leaves the rest of the output to the windows) of that many pixels.
struct SwayDesk {
  bool xwayland = false;
  unsigned top_bar = 0;
};

// Sway on its headless backend with the pixman renderer. Sway refuses to run as root, so under root it
// runs as the unprivileged user "nobody", in folders that user owns; its X server then lets the test's
// user in too, as it lets in its own.
class SwaySession final : public WaylandCompositor {
 public:
  explicit SwaySession(SwayDesk desk = {});

  // The i3-compatible IPC socket (what SWAYSOCK names).
  const std::filesystem::path& ipc_socket() const { return ipc_socket_; }
  // Where Sway's X server is (what DISPLAY names), with xwayland.
  const std::string& x_display() const { return x_display_; }
  // Runs an IPC command such as "[pid=123] focus" through swaymsg; throws when it fails.
  void run_command(const std::string& command) const;
  // Sway's answer to a query such as "get_tree", as JSON text; throws when it fails.
  std::string query(const std::string& type) const;

 private:
  std::filesystem::path ipc_socket_;
  std::string x_display_;
};

// KWin on its virtual backend, on the given session bus. The test runs a copy of kwin_wayland without its
// file capability, which a process whose bounding set lacks it may not execute.
class KWinSession final : public WaylandCompositor {
 public:
  explicit KWinSession(const std::string& bus_address);
};

// GNOME Shell as a headless Wayland display server on the given session bus, with a system bus of its
// own (which it needs, though nothing answers there). The environment of the test process gives the
// home and XDG folders; extensions come from there. A runtime folder that it names is the session's.
class GnomeShellSession final : public WaylandCompositor {
 public:
  GnomeShellSession(const std::string& bus_address, std::map<std::string, std::string> environment);

 private:
  DbusSession system_bus_;
};

// A GTK window of one of the test programs (corvane-test-editor, corvane-test-viewer) on a compositor;
// the constructor waits until it is mapped.
class WaylandWindow {
 public:
  WaylandWindow(const WaylandCompositor& compositor, const std::string& program);

  pid_t pid() const { return process_->pid(); }
  // The program's executable.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<TempDir> output_;
  std::filesystem::path path_;
  std::unique_ptr<AgentProcess> process_;
};

}  // namespace pelto::testing
