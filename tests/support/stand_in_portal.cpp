/*
 * Serves a settings portal on a connection of its own. The constructor registers one Settings
 * object at the portal path and then takes the portal's well-known name. on_method answers the
 * color-scheme key from color_scheme_, and set_color_scheme changes that field and broadcasts the
 * change.
 */
#include "support/stand_in_portal.h"

#include <gio/gio.h>

#include <string_view>

#include "support/stand_in_watcher.h"

namespace pelto::testing {
namespace {

constexpr const char* PATH = "/org/freedesktop/portal/desktop";
constexpr const char* INTERFACE = "org.freedesktop.portal.Settings";

}  // namespace

class StandInPortal::Methods {
 public:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    const std::string_view name = method;
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    // Both methods take the same two strings, so the arguments are read before the method is
    // known.
    const bool known = std::string_view(space) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme";
    // Version::ReadOnly answers ReadOne as an unknown method, so a client must fall back to Read.
    // The method check comes before the key check.
    if ((name == "ReadOne" && self->version_ == Version::ReadOnly) || (name != "ReadOne" && name != "Read")) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    if (!known) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such key");
      return;
    }
    GVariant* value = g_variant_new_uint32(self->color_scheme_);
    // Read's reply boxes the value once more. With scheme 1, Read gives (<<uint32 1>>) and ReadOne
    // gives (<uint32 1>).
    if (name == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
};

StandInPortal::StandInPortal(const std::string& bus_address, std::uint32_t color_scheme, Version version)
    : color_scheme_(color_scheme), version_(version) {
  connection_ = connect_to_bus(bus_address);
  // Parsed once and shared by every instance.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.portal.Settings'>"
      "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method>"
      "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method>"
      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
      "</interface></node>",
      nullptr);
  static const GDBusInterfaceVTable vtable = {Methods::on_method, nullptr, nullptr, {}};
  // this is the user data of every call, so the object must outlive the serving of the connection,
  // which the destructor closes.
  g_dbus_connection_register_object(connection_, PATH, info->interfaces[0], &vtable, this, nullptr, nullptr);
  request_name(connection_, "org.freedesktop.portal.Desktop");
}

StandInPortal::~StandInPortal() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void StandInPortal::set_color_scheme(std::uint32_t value) {
  color_scheme_ = value;
  g_dbus_connection_emit_signal(connection_, nullptr, PATH, INTERFACE, "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(value)),
                                nullptr);
  // Flushed so the signal has left the connection before the call returns.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace pelto::testing
