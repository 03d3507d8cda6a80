#include "support/stand_in_session.h"

#include <gio/gio.h>

#include <future>
#include <stdexcept>
#include <string_view>

#include "support/stand_in_watcher.h"

namespace pelto::testing {
namespace {

constexpr const char* LOGIN1 = "org.freedesktop.login1";
constexpr const char* SESSION_INTERFACE = "org.freedesktop.login1.Session";

std::string path_of(const std::string& name) {
  // For example, org.freedesktop.ScreenSaver gives /org/freedesktop/ScreenSaver.
  std::string path = "/" + name;
  for (auto& c : path) {
    if (c == '.') c = '/';
  }
  return path;
}

// Blocks until the messages queued on the connection are written.
void flush(GDBusConnection* connection) { g_dbus_connection_flush_sync(connection, nullptr, nullptr); }

}  // namespace

ServingThread::ServingThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // The thread pushes the context as its default, so objects registered inside run() are served by
  // this loop. The constructor waits until the loop runs, so the destructor's quit always finds a
  // running loop to stop.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
}

ServingThread::~ServingThread() {
  // Quits and joins before unreferencing, so the loop and context are not freed while the thread
  // still uses them.
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ServingThread::run(const std::function<void()>& work) const {
  // The job lives on this frame, which stays alive because finished.get() waits until the callback
  // is done.
  struct Job {
    const std::function<void()>* work;
    std::promise<void> done;
  } job{&work, {}};
  auto finished = job.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        try {
          (*job->work)();
          job->done.set_value();
        } catch (...) {
          // An exception from work is carried through the promise and rethrown by finished.get()
          // on the calling thread.
          job->done.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      &job);
  finished.get();
}

GDBusConnection* ServingThread::connect(const std::string& bus_address) const {
  GDBusConnection* connection = nullptr;
  run([&] { connection = connect_to_bus(bus_address); });
  // Without this, the bus closing under the connection would end the test process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

class StandInLogind::Methods {
 public:
  static void on_manager(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                         GDBusMethodInvocation* invocation, gpointer) {
    // Every PID maps to the one session at SESSION_PATH. GetSession and GetUser answer
    // NoSuchSession.
    if (std::string_view(method) == "GetSessionByPID") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", SESSION_PATH));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchSession", method);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* self = static_cast<StandInLogind*>(data);
    const std::string_view property = name;
    // Atomic loads, since setters store from the test's thread while this runs on the serving
    // thread.
    if (property == "LockedHint") return g_variant_new_boolean(self->locked_.load());
    if (property == "Active") return g_variant_new_boolean(self->active_.load());
    // Any other property yields an UnknownProperty error and no value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
    return nullptr;
  }
};

StandInLogind::StandInLogind(const std::string& bus_address, bool locked, bool active)
    : locked_(locked), active_(active) {
  connection_ = serving_.connect(bus_address);
  static GDBusNodeInfo* manager = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='GetUser'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
      "</interface></node>",
      nullptr);
  static GDBusNodeInfo* session = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.login1.Session'>"
      "<property name='LockedHint' type='b' access='read'/><property name='Active' type='b' access='read'/>"
      "<signal name='Lock'/><signal name='Unlock'/>"
      "</interface></node>",
      nullptr);
  // The manager gets method calls only and the session gets property reads only. Neither has a
  // property setter.
  static const GDBusInterfaceVTable manager_vtable = {Methods::on_manager, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable session_vtable = {nullptr, Methods::on_property, nullptr, {}};
  // Registered inside run() so the handlers are called on the serving thread. This happens before
  // the name is requested, so a client that sees the name finds both objects.
  serving_.run([&] {
    g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", manager->interfaces[0], &manager_vtable,
                                      this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, SESSION_PATH, session->interfaces[0], &session_vtable, this,
                                      nullptr, nullptr);
  });
  request_name(connection_, LOGIN1);
}

StandInLogind::~StandInLogind() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void StandInLogind::emit(const char* member, void* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, SESSION_PATH, SESSION_INTERFACE, member,
                                static_cast<GVariant*>(parameters), nullptr);
  flush(connection_);
}

void StandInLogind::properties_changed(const char* property, bool value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  // Sends one changed property and no invalidated ones, so a client gets the new value in the
  // signal itself.
  g_variant_builder_add(&changed, "{sv}", property, g_variant_new_boolean(value));
  g_dbus_connection_emit_signal(connection_, nullptr, SESSION_PATH, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", SESSION_INTERFACE, &changed, nullptr), nullptr);
  flush(connection_);
}

void StandInLogind::set_locked(bool locked) {
  // Stored before the signal, so a client that rereads the property on the signal sees the new
  // value.
  locked_ = locked;
  properties_changed("LockedHint", locked);
}

void StandInLogind::set_active(bool active) {
  active_ = active;
  properties_changed("Active", active);
}

// Lock and Unlock carry no arguments.
void StandInLogind::lock() { emit("Lock", nullptr); }
void StandInLogind::unlock() { emit("Unlock", nullptr); }

class StandInScreenSaver::Methods {
 public:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInScreenSaver*>(data);
    if (std::string_view(method) == "GetActive") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", self->active_.load()));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
};

// name_ serves as both interface and well-known name, and path_ is derived from it.
StandInScreenSaver::StandInScreenSaver(const std::string& bus_address, std::string name, bool active)
    : name_(std::move(name)), path_(path_of(name_)), active_(active) {
  connection_ = serving_.connect(bus_address);
  const std::string xml = "<node><interface name='" + name_ +
                          "'><method name='GetActive'><arg type='b' direction='out'/></method>"
                          "<signal name='ActiveChanged'><arg type='b'/></signal></interface></node>";
  // Parsed per instance, since the interface name varies.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  static const GDBusInterfaceVTable vtable = {Methods::on_method, nullptr, nullptr, {}};
  serving_.run([&] {
    g_dbus_connection_register_object(connection_, path_.c_str(), info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
  });
  g_dbus_node_info_unref(info);
  request_name(connection_, name_.c_str());
}

StandInScreenSaver::~StandInScreenSaver() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void StandInScreenSaver::set_active(bool active) {
  // Stored before the signal, so GetActive already answers the new state when the signal arrives.
  active_ = active;
  g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), name_.c_str(), "ActiveChanged",
                                g_variant_new("(b)", active), nullptr);
  flush(connection_);
}

void StandInScreenSaver::send_from_stranger(const std::string& bus_address, const std::string& name, bool active) {
  GDBusConnection* connection = connect_to_bus(bus_address);
  g_dbus_connection_emit_signal(connection, nullptr, path_of(name).c_str(), name.c_str(), "ActiveChanged",
                                g_variant_new("(b)", active), nullptr);
  flush(connection);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace pelto::testing
