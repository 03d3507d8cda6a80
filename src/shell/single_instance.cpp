/*
 * Keeps one copy of the agent per user. The first start holds an flock on a lock file and serves a
 * session-bus object, and later starts hand their arguments and working folder over to it.
 * claim_single_instance takes the lock; when it wins, it writes its process number and calls
 * serve_later_starts, and when it loses, it reads the holder's number and returns Second.
 * hand_over_to_running waits for the bus name and sends a SecondInstance call without awaiting a
 * reply. Calls that arrive before on_later_start sets a handler wait in later_starts() and are
 * delivered when it is set.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/folders.h"
#include "base/logging.h"

namespace pelto::shell {
namespace {

constexpr const char* TARGET = "pelto::shell::single_instance";
constexpr const char* METHOD = "SecondInstance";
constexpr std::chrono::milliseconds OWNER_POLL{50};

// Turns the identifier into an object path by making dots into slashes and hyphens into
// underscores: "org.example.my-app" gives "/org/example/my_app".
std::string object_path(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (auto& c : path) {
    if (c == '.' || c == '-') c = c == '.' ? '/' : '_';
  }
  return path;
}

std::string interface_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

// Declares one method that takes the arguments as a string array and the folder as a string, which
// is the (ass) body that hand_over_to_running sends.
std::string introspection(const std::string& identifier) {
  return "<node><interface name='" + interface_name(identifier) + "'><method name='" + METHOD +
         "'><arg name='arguments' type='as' direction='in'/><arg name='folder' type='s' direction='in'/>"
         "</method></interface></node>";
}

// Reads errno, so it must be called before anything that may change errno, such as close().
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Hand-overs that arrive while no handler is set wait here, in the order they arrived.
struct LaterStarts {
  LaterStartHandler handler;
  std::vector<std::pair<std::vector<std::string>, std::string>> waiting;
};

LaterStarts& later_starts() {
  static LaterStarts starts;
  return starts;
}

void deliver(std::vector<std::string> arguments, std::string folder) {
  auto& starts = later_starts();
  if (!starts.handler) {
    starts.waiting.emplace_back(std::move(arguments), std::move(folder));
    return;
  }
  // A copy, so that the handler stays alive even if it replaces itself through on_later_start
  // while it runs.
  const LaterStartHandler handler = starts.handler;
  handler(std::move(arguments), std::move(folder));
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer) {
  gchar** raw = nullptr;
  const gchar* folder = nullptr;
  // The arguments are copied out and then freed here; the folder points into parameters and is
  // copied before returning.
  g_variant_get(parameters, "(^as&s)", &raw, &folder);
  std::vector<std::string> arguments;
  for (gchar** a = raw; a != nullptr && *a != nullptr; ++a) arguments.emplace_back(*a);
  std::string where = folder;
  g_strfreev(raw);
  // Answered before delivering, so the handler's work does not hold up the bus call.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  log::debug(TARGET, "A later start handed itself over");
  deliver(std::move(arguments), std::move(where));
}

// Owns the name on the session bus, with the object that takes the hand-over; its calls run on the main thread.
void serve_later_starts(const std::string& identifier) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    log::warn(TARGET, "No session bus, so a later start cannot hand itself over: {}", error->message);
    g_error_free(error);
    return;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection(identifier).c_str(), nullptr);
  // Only method calls are handled; the object has no properties.
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  const guint object = g_dbus_connection_register_object(connection, object_path(identifier).c_str(),
                                                         info->interfaces[0], &vtable, nullptr, nullptr, &error);
  g_dbus_node_info_unref(info);
  if (object == 0) {
    log::warn(TARGET, "Cannot take a later start's hand-over on the session bus: {}", error->message);
    g_error_free(error);
    g_object_unref(connection);
    return;
  }
  // The connection, the object and the name last as long as the process; the bus drops the name when it ends.
  g_bus_own_name_on_connection(connection, identifier.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                               nullptr);
}

// Reads the number written when the lock was claimed: "4211\n" gives 4211, and an empty or
// unreadable file, or one without a positive number, gives 0.
pid_t read_holder(int fd) {
  char text[32] = {};
  const auto n = pread(fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return value > 0 && end != text ? static_cast<pid_t>(value) : 0;
}

}  // namespace

std::filesystem::path instance_lock_file(const std::string& identifier, const std::filesystem::path& fallback_folder) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // A relative or unset XDG_RUNTIME_DIR is ignored in favour of the fallback folder, which holds
  // the file directly rather than in an identifier subfolder.
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute()) {
    return std::filesystem::path(runtime) / identifier / "instance.lock";
  }
  return fallback_folder / "instance.lock";
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& lock_file, const std::string& identifier) {
  // Created private to the user, with mode 0700.
  if (g_mkdir_with_parents(lock_file.parent_path().c_str(), 0700) != 0) {
    return fail(system_error("cannot make " + lock_file.parent_path().string()));
  }
  // Whoever can change the folder could hold the lock, and so keep this user's agent from running.
  if (auto own = check_own_folder(lock_file.parent_path()); !own) return fail(own.error());
  // Not inherited by the programs the agent starts (the default browser), which could outlive it.
  const int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(system_error("cannot open " + lock_file.string()));
  int locked;
  // Non-blocking, and retried only when a signal interrupts it; any failure other than another
  // holder's lock is an error.
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) {
      auto error = system_error("cannot lock " + lock_file.string());
      close(fd);
      return fail(std::move(error));
    }
    // The holder may still be between its open and its write, so its number can come back as 0.
    const pid_t holder = read_holder(fd);
    close(fd);
    return InstanceClaim{InstanceRole::Second, holder};
  }
  // Kept open, and so locked, until the process ends.
  const std::string pid = std::to_string(getpid()) + "\n";
  // Truncated first so that a shorter number leaves no digits from the previous holder. A failed
  // write only loses the number that later starts report.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    log::debug(TARGET, "Cannot write the process number into {}", lock_file.string());
  }
  // Only the first copy serves. A bus failure there is logged, and the claim still succeeds.
  serve_later_starts(identifier);
  return InstanceClaim{InstanceRole::First, getpid()};
}

Result<void> hand_over_to_running(const std::string& identifier, const std::vector<std::string>& arguments,
                                  const std::string& folder, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::string text = std::string("no session bus: ") + error->message;
    g_error_free(error);
    return fail(std::move(text));
  }
  // The running copy takes its name just after its lock; a start in between waits for it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool owned = false;
  // Polls every OWNER_POLL (50 ms), so a one-second timeout makes about 20 checks; a failed
  // NameHasOwner call counts as not owned.
  while (!owned) {
    GVariant* answer = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner",
                                                   g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(b)"),
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (answer != nullptr) {
      gboolean has = FALSE;
      g_variant_get(answer, "(b)", &has);
      g_variant_unref(answer);
      owned = has;
    }
    if (owned) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      g_object_unref(connection);
      return fail("the running agent has no name " + identifier + " on the session bus");
    }
    std::this_thread::sleep_for(OWNER_POLL);
  }
  // No answer is awaited: the running copy takes it once its event loop runs, which may be after its start-up's
  // backend connection.
  GDBusMessage* message = g_dbus_message_new_method_call(identifier.c_str(), object_path(identifier).c_str(),
                                                         interface_name(identifier).c_str(), METHOD);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& argument : arguments) g_variant_builder_add(&list, "s", argument.c_str());
  g_dbus_message_set_body(message, g_variant_new("(ass)", &list, folder.c_str()));
  // NO_AUTO_START keeps the bus from starting a service to take the call, and no reply is asked
  // for.
  g_dbus_message_set_flags(message, static_cast<GDBusMessageFlags>(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                                   G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
  // The flush makes sure the message has left before the connection is dropped; error holds
  // whichever step failed first.
  const bool sent = g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                                   &error) &&
                    g_dbus_connection_flush_sync(connection, nullptr, &error);
  g_object_unref(message);
  g_object_unref(connection);
  if (!sent) {
    std::string text = std::string("cannot send the hand-over: ") + error->message;
    g_error_free(error);
    return fail(std::move(text));
  }
  return {};
}

void on_later_start(LaterStartHandler handler) {
  auto& starts = later_starts();
  starts.handler = std::move(handler);
  if (!starts.handler) return;
  // Swapped out before delivering, so the loop does not walk a list that a delivery could add to.
  auto waiting = std::exchange(starts.waiting, {});
  for (auto& [arguments, folder] : waiting) deliver(std::move(arguments), std::move(folder));
}

}  // namespace pelto::shell
