/*
 * Starts headless Wayland compositors (Sway, KWin, GNOME Shell) as child processes, each in a
 * fresh temporary folder with its own home and runtime folder, and starts test windows on them.
 * The WaylandCompositor constructor prepares the folders. Each session constructor then writes its
 * settings, launches the compositor into compositor_, calls wait_for_wayland_socket, and waits for
 * its own sign of readiness: an IPC socket, a bus name, or a closed overview. Every failure throws
 * with the compositor's captured output. client_environment gives a window what it needs to reach
 * the compositor.
 */
#include "support/wayland_session.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "base/child_process.h"
#include "support/polling.h"

namespace pelto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every wait for a compositor or window to start uses this timeout and interval.
constexpr auto START_TIMEOUT = 30s;
constexpr auto START_POLL = 50ms;
// The unprivileged account that every Linux system has.
constexpr uid_t NOBODY = 65534;

std::string search_path() {
  const char* path = std::getenv("PATH");
  // A fallback search path when PATH is unset.
  return path != nullptr ? path : "/usr/bin:/bin";
}

void give_to(const fs::path& path, uid_t user) {
  // The same number is used for owner and group.
  if (::chown(path.c_str(), user, user) != 0) throw std::runtime_error("cannot hand " + path.string() + " over");
}

// One call on a connection of its own; the reply, or nothing when the call fails.
GVariant* call(const std::string& bus_address, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
  // Each call opens a fresh connection and closes it afterwards. g_dbus_connection_call_sync
  // consumes the floating parameters, so when no connection can be made they are sunk and released
  // here instead.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection == nullptr) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return reply;
}

bool name_has_owner(const std::string& bus_address, const char* name) {
  GVariant* reply = call(bus_address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name));
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // False whenever the bus cannot be reached or the call fails.
  return owned != FALSE;
}

}  // namespace

WaylandCompositor::WaylandCompositor()
    : folder_(std::make_unique<TempDir>()), home_(folder_->path() / "home"), runtime_(folder_->path() / "runtime") {
  // Group and others get only execute on the top folder, so a compositor run as another account
  // can reach the home and runtime folders below without listing them.
  fs::permissions(folder_->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::create_directories(home_);
  fs::create_directories(runtime_);
  // A Wayland runtime folder must be private to its owner, mode 0700.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
}

WaylandCompositor::~WaylandCompositor() = default;

std::string WaylandCompositor::output() const {
  // Empty until a compositor has been started.
  return compositor_ ? compositor_->standard_output() + compositor_->standard_error() : "";
}

std::map<std::string, std::string> WaylandCompositor::client_environment() const {
  return {{"HOME", home_.string()},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"WAYLAND_DISPLAY", wayland_socket_.string()},
          {"GDK_BACKEND", "wayland"},
          {"NO_AT_BRIDGE", "1"},
          {"PATH", search_path()}};
}

void WaylandCompositor::wait_for_wayland_socket() {
  // Sockets named wayland-* count, but not their .lock files. An exited compositor also ends the
  // wait, with wayland_socket_ still empty, and the check below then throws.
  const bool found = poll_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(runtime_, ec)) {
          const auto name = entry.path().filename().string();
          if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket(ec)) {
            wayland_socket_ = entry.path();
            return true;
          }
        }
        return !compositor_->running();
      },
      START_TIMEOUT, START_POLL);
  if (!found || wayland_socket_.empty()) throw std::runtime_error("the compositor gave no Wayland socket:\n" + output());
}

SwaySession::SwaySession(SwayDesk desk) {
  // As root, Sway is started through setpriv as the NOBODY account.
  const bool as_root = ::geteuid() == 0;
  const auto config = folder_->path() / "sway.conf";
  std::string settings = "output HEADLESS-1 resolution 1280x800\n";
  // A top_bar height greater than zero adds a bar that takes that much space at the top.
  if (desk.top_bar > 0) {
    settings += "bar {\n  position top\n  height " + std::to_string(desk.top_bar) + "\n  status_command none\n}\n";
  }
  // Sway tells its X server only to the programs it starts: one of them writes it down, having let the
  // test's user in first where Sway runs as another.
  const auto display_file = home_ / "x-display";
  if (desk.xwayland) {
    const auto script = folder_->path() / "tell-x-display";
    std::string lines = "#!/bin/sh\n";
    // Run by Sway as NOBODY, the script lets root into the X server. If that fails, it exits
    // before writing the display file, and its output is kept in xhost.log for the error.
    if (as_root) lines += "xhost +si:localuser:root >\"" + (home_ / "xhost.log").string() + "\" 2>&1 || exit 1\n";
    const std::string file = "\"" + display_file.string() + "\"", draft = "\"" + display_file.string() + ".new\"";
    // Writing to .new and then renaming means the test never reads a half-written file.
    lines += "echo \"$DISPLAY\" > " + draft + " && mv " + draft + " " + file + "\n";
    write_file(script, lines);
    // Mode 0755 lets NOBODY run the script.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    settings += "xwayland force\nexec " + script.string() + "\n";
  } else {
    settings += "xwayland disable\n";
  }
  write_file(config, settings);
  if (as_root) {
    // As NOBODY, Sway must be able to create its sockets in these folders.
    give_to(home_, NOBODY);
    give_to(runtime_, NOBODY);
  }
  std::map<std::string, std::string> environment = {
      {"HOME", home_.string()},       {"XDG_RUNTIME_DIR", runtime_.string()}, {"WLR_BACKENDS", "headless"},
      {"WLR_RENDERER", "pixman"},     {"WLR_LIBINPUT_NO_DEVICES", "1"},      {"PATH", search_path()},
  };
  std::vector<std::string> arguments = {"-c", config.string()};
  std::string program = "sway";
  if (as_root) {
    // The command becomes: setpriv --reuid=65534 --regid=65534 --clear-groups sway -c <config>.
    arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "sway"});
    program = "setpriv";
  }
  compositor_ = std::make_unique<AgentProcess>(program, environment, folder_->path() / "output", arguments);
  wait_for_wayland_socket();
  // setpriv becomes sway, so the socket carries that process's number.
  const auto uid = as_root ? NOBODY : ::geteuid();
  // As root with a child pid of 1234, the socket is sway-ipc.65534.1234.sock.
  ipc_socket_ = runtime_ / ("sway-ipc." + std::to_string(uid) + "." + std::to_string(compositor_->pid()) + ".sock");
  if (!poll_until([&] { return fs::exists(ipc_socket_); }, START_TIMEOUT, START_POLL))
    throw std::runtime_error("sway gave no IPC socket:\n" + output());
  if (desk.xwayland) {
    // The wait also ends if Sway exits. The missing file then throws, with the xhost log appended
    // when it exists.
    if (!poll_until([&] { return fs::exists(display_file) || !compositor_->running(); }, START_TIMEOUT, START_POLL) ||
        !fs::exists(display_file)) {
      const auto log = home_ / "xhost.log";
      throw std::runtime_error("sway told no X server:\n" + output() + (fs::exists(log) ? read_file(log) : ""));
    }
    x_display_ = read_file(display_file);
    while (!x_display_.empty() && (x_display_.back() == '\n' || x_display_.back() == ' ')) x_display_.pop_back();
    if (x_display_.empty()) throw std::runtime_error("sway runs without an X server:\n" + output());
  }
}

void SwaySession::run_command(const std::string& command) const {
  const auto result = run_process({"swaymsg", "-s", ipc_socket_.string(), command});
  // A failure to run gives the error text, and a non-zero exit gives swaymsg's output.
  if (!result || result->exit_status != 0)
    throw std::runtime_error("swaymsg " + command + " failed: " + (result ? result->standard_output : result.error()));
}

std::string SwaySession::query(const std::string& type) const {
  // -r asks for the raw JSON reply.
  const auto result = run_process({"swaymsg", "-s", ipc_socket_.string(), "-r", "-t", type});
  if (!result || result->exit_status != 0)
    throw std::runtime_error("swaymsg -t " + type + " failed: " + (result ? result->standard_output : result.error()));
  return result->standard_output;
}

KWinSession::KWinSession(const std::string& bus_address) {
  const auto program = folder_->path() / "kwin_wayland";
  // copy_file throws if the binary is missing or the copy already exists.
  fs::copy_file("/usr/bin/kwin_wayland", program);
  std::map<std::string, std::string> environment = {
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
      {"KWIN_COMPOSE", "Q"},
      {"PATH", search_path()},
  };
  compositor_ = std::make_unique<AgentProcess>(
      program, environment, folder_->path() / "output",
      std::vector<std::string>{"--virtual", "--no-lockscreen", "--no-global-shortcuts", "--socket", "wayland-kwin",
                               "--width", "1280", "--height", "800"});
  wait_for_wayland_socket();
  // An exit of KWin ends the wait early, and the second running() check then turns it into the
  // throw.
  if (!poll_until([&] { return name_has_owner(bus_address, "org.kde.KWin") || !compositor_->running(); },
                  START_TIMEOUT, START_POLL) ||
      !compositor_->running())
    throw std::runtime_error("KWin did not come onto the bus:\n" + output());
}

GnomeShellSession::GnomeShellSession(const std::string& bus_address, std::map<std::string, std::string> environment) {
  // A login's processes share one runtime folder; dconf tells its readers of a change through a file in it.
  if (const auto given = environment.find("XDG_RUNTIME_DIR"); given != environment.end() && !given->second.empty()) {
    runtime_ = given->second;
  }
  environment["XDG_RUNTIME_DIR"] = runtime_.string();
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  // The Shell's system bus is whatever system_bus_ serves.
  environment["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_.address();
  environment["NO_AT_BRIDGE"] = "1";
  // A HOME supplied by the caller replaces the fresh home folder.
  if (environment.count("HOME")) home_ = environment["HOME"];
  compositor_ = std::make_unique<AgentProcess>(
      "gnome-shell", environment, folder_->path() / "output",
      std::vector<std::string>{"--headless", "--wayland", "--no-x11", "--wayland-display=wayland-gnome",
                               "--virtual-monitor", "1280x800"});
  wait_for_wayland_socket();
  if (!poll_until([&] { return name_has_owner(bus_address, "org.gnome.Shell") || !compositor_->running(); },
                  START_TIMEOUT, START_POLL) ||
      !compositor_->running())
    throw std::runtime_error("GNOME Shell did not come onto the bus:\n" + output());
  // The Shell opens its overview, which holds the focus, once it has started; a user leaves it to work in
  // a window.
  const auto overview_active = [&]() -> std::optional<bool> {
    // Returns nullopt while the Shell does not answer Get, for example before its object exists.
    GVariant* reply = call(bus_address, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"));
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool active = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return active;
  };
  // Waiting for the overview to open first keeps a later opening by the Shell from undoing the
  // close below.
  if (!poll_until([&] { return overview_active() == true; }, START_TIMEOUT, START_POLL))
    throw std::runtime_error("GNOME Shell's overview does not open:\n" + output());
  const bool left = poll_until(
      [&] {
        // Set is sent on every round and its reply is ignored. Success is judged only by reading
        // the property back.
        GVariant* reply = call(bus_address, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                               "Set", g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", g_variant_new_boolean(FALSE)));
        if (reply != nullptr) g_variant_unref(reply);
        return overview_active() == false;
      },
      START_TIMEOUT, START_POLL);
  if (!left) throw std::runtime_error("GNOME Shell's overview does not close:\n" + output());
}

WaylandWindow::WaylandWindow(const WaylandCompositor& compositor, const std::string& program)
    : output_(std::make_unique<TempDir>()), path_(binary_dir() / "tests" / program) {
  process_ = std::make_unique<AgentProcess>(path_, compositor.client_environment(), output_->path());
  // The program is taken to have shown its window once it prints "mapped".
  if (!process_->wait_for_output("mapped", START_TIMEOUT))
    throw std::runtime_error(program + " showed no window: " + process_->standard_error());
}

}  // namespace pelto::testing
