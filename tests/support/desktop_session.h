#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace pelto::testing {

// A private D-Bus session bus (dbus-daemon), stopped with the object.
class DbusSession {
 public:
  DbusSession();
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  const std::string& address() const { return address_; }
  // Sets DBUS_SESSION_BUS_ADDRESS for this process.
  void export_address() const;
  // Ends the bus now, as at the end of a desktop session.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// openbox on a display, running until the object goes; the constructor waits until it manages the screen.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_ = -1;
};

// What a desktop test runs in: HOME and the XDG folders in a temporary folder, NO_AT_BRIDGE=1, an X server
// of its own with a window manager that honours focus, and a private session bus; all exported to this
// process before any toolkit starts. One per process: GTK opens its display only once. A child process of a
// test (a death test) finds its parent's session in the environment and uses it.
class DesktopSession {
 public:
  static DesktopSession& get();

  const std::filesystem::path& home() const { return home_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // The whole environment of a program started on this desktop with a home folder of its own: HOME and
  // the XDG folders below it (made here), the display, the session bus, NO_AT_BRIDGE=1 and PATH.
  std::map<std::string, std::string> environment_for(const std::filesystem::path& home) const;

 private:
  DesktopSession();

  std::unique_ptr<TempDir> folder_;
  std::filesystem::path home_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<DbusSession> bus_;
  std::unique_ptr<WindowManager> window_manager_;
};

}  // namespace pelto::testing
