/*
 * Starts the processes a desktop test needs and shares them. DesktopSession::get builds one
 * session per process on first use: a temporary home with XDG folders, an Xvfb display, a private
 * dbus-daemon whose address is read from a pipe, and openbox. Each is exported to this process's
 * environment, and a marker is set last so that a child test process reuses the parent's session.
 * environment_for derives a separate environment for a spawned agent.
 */
#include "support/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/child_process.h"
#include "support/polling.h"

// Helpers are spawned with this process's current environment, including every variable the
// session has exported.
extern char** environ;

namespace pelto::testing {
namespace {

// A negative stdout_fd sends standard output to /dev/null; standard error always goes there, and
// standard input always reads from it.
pid_t spawn(std::vector<std::string> argv, int stdout_fd) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

constexpr std::pair<const char*, const char*> XDG_FOLDERS[] = {
    {"XDG_CONFIG_HOME", ".config"},    {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"},
    {"XDG_STATE_HOME", ".local/state"}, {"XDG_RUNTIME_DIR", "runtime"},
};

// Waits with no timeout, so a process that ignores SIGTERM blocks here.
void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

DbusSession::DbusSession() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the daemon, except the copy that the dup2 file action places
  // on its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, fds[1]);
  // Closing our write end lets read see end of file if the daemon exits without printing.
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  // Reads one byte at a time up to the first newline, waiting at most 20 s for each byte. A
  // timeout, error or end of file stops the loop with whatever has been read.
  while (poll(&p, 1, 20000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    address_ += c;
  }
  close(fds[0]);
  if (address_.empty()) {
    stop_process(pid_);
    throw std::runtime_error("dbus-daemon gave no address");
  }
}

DbusSession::~DbusSession() { stop(); }

void DbusSession::stop() {
  stop_process(pid_);
  // Resetting pid_ makes a later stop, such as the one in the destructor, do nothing.
  pid_ = -1;
}

void DbusSession::export_address() const { setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

WindowManager::WindowManager(const std::string& display) {
  pid_ = spawn({"openbox", "--sm-disable"}, -1);
  // openbox counts as started once xprop finds _NET_SUPPORTING_WM_CHECK on the root window and
  // prints a window id.
  const auto supported = [&] {
    auto out = run_process({"xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"});
    return out && out->standard_output.find("window id") != std::string::npos;
  };
  if (poll_until(supported, std::chrono::seconds(20), std::chrono::milliseconds(50))) return;
  stop_process(pid_);
  throw std::runtime_error("openbox did not start");
}

WindowManager::~WindowManager() { stop_process(pid_); }

std::map<std::string, std::string> DesktopSession::environment_for(const std::filesystem::path& home) const {
  std::map<std::string, std::string> environment = {
      {"HOME", home.string()},
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"NO_AT_BRIDGE", "1"},
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
  };
  for (const auto& [variable, folder] : XDG_FOLDERS) {
    std::filesystem::create_directories(home / folder);
    environment[variable] = (home / folder).string();
  }
  // The runtime folder is set to owner-only access, and this replaces any other permission bits.
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return environment;
}

DesktopSession& DesktopSession::get() {
  static DesktopSession session;
  return session;
}

DesktopSession::DesktopSession() {
  constexpr const char* MARKER = "PELTO_TEST_DESKTOP_SESSION";
  // The parent's session is reused only when the marker, DISPLAY and DBUS_SESSION_BUS_ADDRESS are
  // all set; otherwise a full new session is built.
  if (const char* inherited = std::getenv(MARKER); inherited != nullptr && std::getenv("DISPLAY") != nullptr &&
                                                    std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    home_ = inherited;
    display_ = std::getenv("DISPLAY");
    bus_address_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return;
  }
  folder_ = std::make_unique<TempDir>();
  home_ = folder_->path();
  setenv("HOME", home_.c_str(), 1);
  for (const auto& [variable, folder] : XDG_FOLDERS) {
    std::filesystem::create_directories(home_ / folder);
    setenv(variable, (home_ / folder).c_str(), 1);
  }
  std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("GTK_THEME");
  xvfb_ = std::make_unique<Xvfb>();
  xvfb_->export_display();
  display_ = xvfb_->display();
  bus_ = std::make_unique<DbusSession>();
  bus_->export_address();
  bus_address_ = bus_->address();
  window_manager_ = std::make_unique<WindowManager>(display_);
  setenv(MARKER, home_.c_str(), 1);
}

}  // namespace pelto::testing
