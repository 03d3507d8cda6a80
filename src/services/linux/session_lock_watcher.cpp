/*
 * Decides whether the user is away by combining up to four optional signs in word_: logind's
 * LockedHint and Active for the agent's session on the system bus, and the active state of two
 * screen savers on the session bus. start opens both buses, and either may fail and be left out.
 * It subscribes to owner changes and state signals, then reads the current state once. After that,
 * callbacks change word_ only when away() dispatches the pending messages on the caller's thread.
 * An owner change resets the affected fields and reads them again, so a restarted service is
 * picked up and a vanished one counts as unknown.
 */
#include "services/linux/session_lock_watcher.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/logging.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::session_lock_watcher";
constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";

// The well-known name also serves as the interface name, and path is the object GetActive is
// called on.
struct ScreenSaver {
  const char* name;
  const char* path;
};
constexpr ScreenSaver SCREEN_SAVERS[] = {{FREEDESKTOP_SCREEN_SAVER, "/org/freedesktop/ScreenSaver"},
                                         {GNOME_SCREEN_SAVER, "/org/gnome/ScreenSaver"}};

// An empty string means any failure, and callers test for emptiness.
std::string object_path_of(const Result<BusReply>& reply) {
  if (!reply) return {};
  const gchar* path = nullptr;
  g_variant_get(reply->get(), "(&o)", &path);
  return path;
}

std::optional<bool> boolean_property(const SessionBus& bus, const std::string& path, const char* property) {
  const auto value = bus.property(LOGIN1_NAME, path.c_str(), LOGIN1_SESSION_INTERFACE, property);
  // A property that cannot be read or is not a boolean becomes unknown rather than false.
  if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value->get()) != FALSE;
}

// The agent's own session: the one its process belongs to, else the one the environment names, else the
// session the user's desktop runs in (an agent that a user service manager started belongs to none).
std::string find_session_path(const SessionBus& bus) {
  const auto manager = [&](const char* method, GVariant* parameters) {
    return object_path_of(bus.call(LOGIN1_NAME, LOGIN1_MANAGER_PATH, LOGIN1_MANAGER_INTERFACE, method, parameters,
                                   G_VARIANT_TYPE("(o)")));
  };
  auto path = manager("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())));
  if (!path.empty()) return path;
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') {
    path = manager("GetSession", g_variant_new("(s)", id));
    if (!path.empty()) return path;
  }
  const auto user = manager("GetUser", g_variant_new("(u)", static_cast<guint32>(getuid())));
  if (user.empty()) return {};
  const auto display = bus.property(LOGIN1_NAME, user.c_str(), LOGIN1_USER_INTERFACE, "Display");
  // Display is (session id, object path). A path of "/" is not taken, so the result stays empty.
  if (display && g_variant_is_of_type(display->get(), G_VARIANT_TYPE("(so)"))) {
    const gchar* display_path = nullptr;
    g_variant_get(display->get(), "(&s&o)", nullptr, &display_path);
    if (std::string_view(display_path) != "/") path = display_path;
  }
  return path;
}

std::string owner_or_empty(const SessionBus& bus, const char* name) { return bus.owner_of(name).value_or(""); }

}  // namespace

bool SessionWord::away() const {
  // An unknown value counts as not away, except that an unknown Active counts as active. Any one
  // known sign then suffices. Example: locked unknown and active false give away.
  return logind_locked.value_or(false) || !logind_active.value_or(true) ||
         freedesktop_screen_saver_active.value_or(false) || gnome_screen_saver_active.value_or(false);
}

struct SessionLockWatcher::Callbacks {
  // NameOwnerChanged carries (name, old owner, new owner). An empty new owner clears every logind
  // field and the session path, and they are read again only when a new owner appears.
  static void on_login1_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
    auto* self = static_cast<SessionLockWatcher*>(data);
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    self->logind_owner_ = new_owner;
    self->word_.logind_locked.reset();
    self->word_.logind_active.reset();
    self->session_path_.clear();
    if (!self->logind_owner_.empty()) self->read_logind_session();
  }

  static void on_session_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                                const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<SessionLockWatcher*>(data);
    // The subscriptions match any sender and path, so only signals from the current logind owner
    // for this session's path are accepted here.
    if (self->session_path_.empty() || sender == nullptr || self->logind_owner_ != sender ||
        self->session_path_ != path) {
      return;
    }
    const std::string_view name = member;
    if (name == "Lock") self->word_.logind_locked = true;
    if (name == "Unlock") self->word_.logind_locked = false;
    if (name != "PropertiesChanged") return;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    // "@a{sv}" gives changed a reference of its own, and "^a&s" gives a newly allocated array of
    // borrowed strings. Both are freed at the end of this callback.
    g_variant_get(parameters, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
    // A property listed in changed is set directly. One listed as invalidated is fetched again
    // with a blocking call made from inside the dispatch.
    const auto take = [&](const char* property, std::optional<bool>& into) {
      gboolean value = FALSE;
      if (g_variant_lookup(changed, property, "b", &value)) into = value != FALSE;
      for (const gchar** it = invalidated; it != nullptr && *it != nullptr; ++it) {
        if (std::string_view(*it) == property) into = boolean_property(*self->system_bus_, self->session_path_, property);
      }
    };
    take("LockedHint", self->word_.logind_locked);
    take("Active", self->word_.logind_active);
    g_variant_unref(changed);
    g_free(invalidated);
  }

  static void on_screen_saver_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
    auto* self = static_cast<SessionLockWatcher*>(data);
    const gchar* name = nullptr;
    const gchar* new_owner = nullptr;
    // Only names in SCREEN_SAVERS are acted on, which matches the arg0 filter each subscription
    // sets.
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
    for (const auto& saver : SCREEN_SAVERS) {
      if (std::string_view(saver.name) != name) continue;
      self->screen_saver_owner(name) = new_owner;
      self->screen_saver_word(name).reset();
      // A screen saver that lost its owner stays unknown rather than inactive.
      if (*new_owner != '\0') self->read_screen_saver(saver.name);
    }
  }

  static void on_active_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                                const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<SessionLockWatcher*>(data);
    // The signal's interface is the screen saver's name, which selects both the owner to check and
    // the field to set.
    const std::string_view name = interface;
    const std::string& owner = self->screen_saver_owner(name);
    // Signals from anyone but the current owner of that name are dropped, as are signals received
    // while the name has no owner.
    if (sender == nullptr || owner.empty() || owner != sender) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    self->screen_saver_word(name) = active != FALSE;
  }
};

// Never fails: each bus that cannot be opened is left out, and its fields stay unknown, which
// counts as not away.
std::unique_ptr<SessionLockWatcher> SessionLockWatcher::start(const std::string& system_bus_address,
                                                              const std::string& session_bus_address) {
  std::optional<SessionBus> system_bus;
  std::string address = system_bus_address;
  if (address.empty()) {
    // Without a given address, the system bus address comes from the environment. When none is
    // found, the system bus is left out.
    if (gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
      address = found;
      g_free(found);
    }
  }
  if (!address.empty()) {
    if (auto bus = SessionBus::open(address)) system_bus = std::move(*bus);
  }
  std::optional<SessionBus> session_bus;
  if (auto bus = SessionBus::open(session_bus_address)) session_bus = std::move(*bus);
  // The watcher lives on the heap before any subscription is made, because its address is given to
  // each callback as data and must not move.
  std::unique_ptr<SessionLockWatcher> watcher(new SessionLockWatcher(std::move(system_bus), std::move(session_bus)));
  watcher->follow_logind();
  watcher->follow_screen_savers();
  // away_ starts at the initial state, so the first away() logs only a real change.
  watcher->away_ = watcher->word_.away();
  return watcher;
}

SessionLockWatcher::SessionLockWatcher(std::optional<SessionBus> system_bus, std::optional<SessionBus> session_bus)
    : system_bus_(std::move(system_bus)), session_bus_(std::move(session_bus)) {}

SessionLockWatcher::~SessionLockWatcher() {
  // Subscriptions are removed in the destructor body, before the bus members are destroyed, so no
  // callback can reach a destroyed watcher. An id list has entries only when its bus was opened.
  for (const unsigned id : system_subscriptions_) g_dbus_connection_signal_unsubscribe(system_bus_->connection(), id);
  for (const unsigned id : session_subscriptions_) g_dbus_connection_signal_unsubscribe(session_bus_->connection(), id);
}

void SessionLockWatcher::follow_logind() {
  if (!system_bus_) return;
  const SessionBus& bus = *system_bus_;
  // Subscribing before asking for the owner means an owner change between the two still arrives at
  // the next dispatch.
  system_subscriptions_.push_back(bus.subscribe(BUS_NAME, "org.freedesktop.DBus", "NameOwnerChanged", nullptr,
                                                LOGIN1_NAME, Callbacks::on_login1_owner, this));
  system_subscriptions_.push_back(
      bus.subscribe(nullptr, LOGIN1_SESSION_INTERFACE, nullptr, nullptr, nullptr, Callbacks::on_session_signal, this));
  system_subscriptions_.push_back(bus.subscribe(nullptr, PROPERTIES_INTERFACE, "PropertiesChanged", nullptr,
                                                LOGIN1_SESSION_INTERFACE, Callbacks::on_session_signal, this));
  logind_owner_ = owner_or_empty(bus, LOGIN1_NAME);
  if (!logind_owner_.empty()) read_logind_session();
}

void SessionLockWatcher::read_logind_session() {
  // The session is looked up again each time, because an owner change clears the path.
  session_path_ = find_session_path(*system_bus_);
  // Without a session, the logind fields stay unknown.
  if (session_path_.empty()) return;
  word_.logind_locked = boolean_property(*system_bus_, session_path_, "LockedHint");
  word_.logind_active = boolean_property(*system_bus_, session_path_, "Active");
  log::info(TARGET, "Session lock and activity read from logind's session {}.", session_path_);
}

void SessionLockWatcher::follow_screen_savers() {
  if (!session_bus_) return;
  const SessionBus& bus = *session_bus_;
  for (const auto& saver : SCREEN_SAVERS) {
    session_subscriptions_.push_back(bus.subscribe(BUS_NAME, "org.freedesktop.DBus", "NameOwnerChanged", nullptr,
                                                   saver.name, Callbacks::on_screen_saver_owner, this));
    session_subscriptions_.push_back(
        bus.subscribe(nullptr, saver.name, "ActiveChanged", nullptr, nullptr, Callbacks::on_active_changed, this));
    screen_saver_owner(saver.name) = owner_or_empty(bus, saver.name);
    if (!screen_saver_owner(saver.name).empty()) read_screen_saver(saver.name);
  }
}

void SessionLockWatcher::read_screen_saver(const char* name) {
  for (const auto& saver : SCREEN_SAVERS) {
    if (std::string_view(saver.name) != name) continue;
    // GetActive takes no arguments. A failed call leaves the field unchanged: unknown after an
    // owner change or at start.
    const auto reply =
        session_bus_->call(saver.name, saver.path, saver.name, "GetActive", nullptr, G_VARIANT_TYPE("(b)"));
    if (!reply) return;
    gboolean active = FALSE;
    g_variant_get(reply->get(), "(b)", &active);
    screen_saver_word(name) = active != FALSE;
  }
}

std::string& SessionLockWatcher::screen_saver_owner(std::string_view name) {
  // Any name other than the GNOME one selects the freedesktop slot, and screen_saver_word follows
  // the same rule.
  return name == GNOME_SCREEN_SAVER ? gnome_owner_ : freedesktop_owner_;
}

std::optional<bool>& SessionLockWatcher::screen_saver_word(std::string_view name) {
  return name == GNOME_SCREEN_SAVER ? word_.gnome_screen_saver_active : word_.freedesktop_screen_saver_active;
}

bool SessionLockWatcher::away() {
  // Dispatching here runs the queued callbacks on this thread, so after start word_ changes only
  // within calls to away().
  if (system_bus_) system_bus_->dispatch_pending();
  if (session_bus_) session_bus_->dispatch_pending();
  const bool away = word_.away();
  if (away != away_) {
    away_ = away;
    if (away) {
      log::info(TARGET, "The session is locked or inactive: nothing is in front.");
    } else {
      log::info(TARGET, "The session is unlocked and active again.");
    }
  }
  return away;
}

}  // namespace pelto::services::linux
