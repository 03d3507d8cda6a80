/*
 * Owns one private D-Bus connection and a GMainContext made for it, and releases both together.
 * open resolves the address and builds the connection while that context is the thread default, so
 * the connection's dispatches go there. The move operations take both pointers and leave the
 * source null, so releasing the source does nothing. call is the synchronous path that owner_of
 * and property build on. subscribe and dispatch_pending tie signal delivery to the same context,
 * which runs callbacks only when the owner iterates it.
 */
#include "services/linux/session_bus.h"

#include <utility>

namespace pelto::services::linux {

Result<SessionBus> SessionBus::open(const std::string& address) {
  GError* error = nullptr;
  // A given address is copied, so the g_free below holds for both branches.
  gchar* bus_address = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                       : g_strdup(address.c_str());
  if (bus_address == nullptr) {
    std::string text = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  // Whatever the connection dispatches goes to the context that is the thread's default while it is made.
  GMainContext* context = g_main_context_new();
  // The pop comes before the result is checked, so a failed connection does not leave the context
  // pushed on this thread.
  g_main_context_push_thread_default(context);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_main_context_pop_thread_default(context);
  g_free(bus_address);
  if (connection == nullptr) {
    std::string text = error != nullptr ? error->message : "cannot connect to the session bus";
    g_clear_error(&error);
    g_main_context_unref(context);
    return fail(std::move(text));
  }
  // The process is not made to exit when the bus closes this connection.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return SessionBus(connection, context);
}

SessionBus::SessionBus(SessionBus&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

SessionBus& SessionBus::operator=(SessionBus&& other) noexcept {
  // Without this check, moving an object into itself would release its pointers and then take back
  // the nulls.
  if (this != &other) {
    release();
    connection_ = std::exchange(other.connection_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

SessionBus::~SessionBus() { release(); }

void SessionBus::release() {
  if (connection_ != nullptr) {
    // Closing before the unref ends the connection even if other references keep the object alive.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (context_ != nullptr) {
    // What the connection still had queued for the context holds references to it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
    context_ = nullptr;
  }
}

std::string SessionBus::unique_name() const {
  const char* name = g_dbus_connection_get_unique_name(connection_);
  return name != nullptr ? name : "";
}

std::optional<std::string> SessionBus::owner_of(const char* name) const {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"));
  // Any failure, including the bus daemon's error when nobody owns the name, becomes nothing.
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  // "&s" borrows the string from the reply. It is copied into the returned std::string before
  // reply is freed at the end of the scope.
  g_variant_get(reply->get(), "(&s)", &owner);
  return owner;
}

Result<BusReply> SessionBus::call(const char* name, const char* path, const char* interface, const char* method,
                                  GVariant* parameters, const GVariantType* reply_type) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, name, path, interface, method, parameters, reply_type,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(COMPOSITOR_CALL_TIMEOUT.count()), nullptr, &error);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  return BusReply(reply);
}

Result<BusReply> SessionBus::property(const char* name, const char* path, const char* interface,
                                      const char* property) const {
  auto reply = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
                    G_VARIANT_TYPE("(v)"));
  if (!reply) return fail(reply.error());
  GVariant* value = nullptr;
  // "(v)" takes out the inner value with its own reference, which the returned BusReply owns. The
  // outer reply is freed on return.
  g_variant_get(reply->get(), "(v)", &value);
  return BusReply(value);
}

unsigned SessionBus::subscribe(const char* sender, const char* interface, const char* member, const char* path,
                               const char* arg0, GDBusSignalCallback callback, gpointer data) const {
  // What the connection dispatches goes to the context that is the thread's default at the subscription.
  g_main_context_push_thread_default(context_);
  const unsigned id = g_dbus_connection_signal_subscribe(connection_, sender, interface, member, path, arg0,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr);
  g_main_context_pop_thread_default(context_);
  return id;
}

void SessionBus::dispatch_pending() const {
  // Each iteration dispatches what is ready without blocking, and the loop ends when nothing is
  // pending.
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

}  // namespace pelto::services::linux
