/*
 * Exports a minimal org.kde.StatusNotifierWatcher on a connection of its own, records every
 * RegisterStatusNotifierItem call, and lets a test call back into the item that registered last.
 * The constructor connects, exports the object and only then takes the well-known name, so anyone
 * who finds the name also finds the object. Incoming calls are dispatched on the main context that
 * was the thread's default when the object was registered. call_item and item_property iterate
 * that context until the item replies, while tell_item sends and does not wait.
 */
#include "support/stand_in_watcher.h"

#include <gio/gio.h>

#include <chrono>
#include <stdexcept>

#include "support/main_loop.h"

namespace pelto::testing {

class StandInWatcher::Methods {
 public:
  // The interface has one method, so the method name is not checked. The service string is
  // borrowed from the parameters and copied into the pair before the empty reply finishes the
  // invocation.
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    static_cast<StandInWatcher*>(data)->registrations.emplace_back(service, sender);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

// AUTHENTICATION_CLIENT together with MESSAGE_BUS_CONNECTION makes this an ordinary bus client
// that says Hello and gets a unique name. A failure throws with GLib's message.
GDBusConnection* connect_to_bus(const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) throw std::runtime_error(error->message);
  return connection;
}

void request_name(GDBusConnection* connection, const char* name) {
  GError* error = nullptr;
  // Flags 0 asks for the name with no options. Only a call that fails throws.
  GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) throw std::runtime_error(error->message);
  g_variant_unref(owned);
}

StandInWatcher::StandInWatcher(const std::string& bus_address) {
  connection_ = connect_to_bus(bus_address);
  // Both statics are shared by every watcher in the process. The vtable must outlive the
  // registration, because only its address is passed.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
      "</interface></node>",
      nullptr);
  static const GDBusInterfaceVTable vtable = {Methods::on_method, nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  request_name(connection_, "org.kde.StatusNotifierWatcher");
}

void StandInWatcher::tell_item(const char* method, GVariant* parameters, const std::string& item) {
  // An explicitly named item wins. Otherwise the destination is the unique name of the caller
  // behind the newest registration.
  const std::string name = !item.empty() ? item : registrations.empty() ? "" : registrations.back().second;
  // No callback is given, so the reply and any error are dropped.
  g_dbus_connection_call(connection_, name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                         parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

GVariant* StandInWatcher::call_item(const char* path, const char* interface, const char* method,
                                    GVariant* parameters) {
  struct Answer {
    bool done = false;
    GVariant* value = nullptr;
  };
  // The Answer is on the heap so the callback still writes to valid memory if pump_until gives up
  // first.
  auto* answer = new Answer();
  const std::string item = registrations.empty() ? "" : registrations.back().second;
  g_dbus_connection_call(
      connection_, item.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answered = static_cast<Answer*>(data);
        // The error is discarded, so a failed call leaves value null, and that null is what
        // call_item returns.
        answered->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        answered->done = true;
      },
      answer);
  // Iterating the context is what delivers the reply, and it also serves any calls made to this
  // watcher meanwhile.
  if (!pump_until([&] { return answer->done; }, std::chrono::seconds(20))) return nullptr;  // the answer leaks
  GVariant* value = answer->value;
  delete answer;
  return value;
}

GVariant* StandInWatcher::item_property(const char* name) {
  GVariant* answer = call_item("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (answer == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Properties.Get replies with (v). The inner value is handed to the caller and the outer tuple
  // is released.
  g_variant_get(answer, "(v)", &value);
  g_variant_unref(answer);
  return value;
}

StandInWatcher::~StandInWatcher() {
  // The connection is closed before the last reference is dropped, so no call reaches `this` after
  // destruction.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

}  // namespace pelto::testing
