#include "services/linux/gnome_shell_front_window_reader.h"

#include <gio/gio.h>

#include <utility>

namespace pelto::services::linux {
namespace {

constexpr const char* SHELL_NAME = "org.gnome.Shell";

}  // namespace

GnomeShellFrontWindowReader::GnomeShellFrontWindowReader(SessionBus bus, std::unique_ptr<FrontWindowReader> fallback,
                                                         std::filesystem::path proc_root)
    : bus_(std::move(bus)), fallback_(std::move(fallback)), proc_root_(std::move(proc_root)) {
  // Subscribed to the Shell's well-known name, the bus delivers only what its owner sends.
  front_subscription_ = bus_.subscribe(SHELL_NAME, FRONT_WINDOW_INTERFACE, "FrontWindowChanged", FRONT_WINDOW_OBJECT,
                                       nullptr, &GnomeShellFrontWindowReader::on_front_window_changed, this);
  owner_subscription_ =
      bus_.subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                     SHELL_NAME, &GnomeShellFrontWindowReader::on_owner_changed, this);
}

GnomeShellFrontWindowReader::~GnomeShellFrontWindowReader() {
  g_dbus_connection_signal_unsubscribe(bus_.connection(), front_subscription_);
  g_dbus_connection_signal_unsubscribe(bus_.connection(), owner_subscription_);
}

void GnomeShellFrontWindowReader::on_front_window_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                          const gchar*, GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uuu)"))) return;
  guint32 pid = 0;
  FocusedWindow focused;
  g_variant_get(parameters, "(uuu)", &pid, &focused.width, &focused.height);
  focused.pid = pid;
  static_cast<GnomeShellFrontWindowReader*>(self)->focused_ = focused;
}

void GnomeShellFrontWindowReader::on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                   const gchar*, GVariant*, gpointer self) {
  auto* reader = static_cast<GnomeShellFrontWindowReader*>(self);
  reader->focused_.reset();
  reader->asked_ = false;
}

Result<FocusedWindow> GnomeShellFrontWindowReader::ask_extension() const {
  const auto reply = bus_.call(SHELL_NAME, FRONT_WINDOW_OBJECT, FRONT_WINDOW_INTERFACE, "GetFrontWindow", nullptr,
                               G_VARIANT_TYPE("(uuu)"));
  if (!reply) return fail(reply.error());
  guint32 pid = 0;
  FocusedWindow focused;
  g_variant_get(reply->get(), "(uuu)", &pid, &focused.width, &focused.height);
  focused.pid = pid;
  return focused;
}

std::optional<FrontWindow> GnomeShellFrontWindowReader::front_window() {
  bus_.dispatch_pending();
  // An extension that comes later announces itself with the signal.
  if (!focused_ && !asked_) {
    asked_ = true;
    if (auto focused = ask_extension()) focused_ = *focused;
  }
  falling_back_ = !focused_ && fallback_;
  if (!falling_back_) return focused_ ? focused_window_front(*focused_, proc_root_) : std::nullopt;
  return fallback_->front_window();
}

bool GnomeShellFrontWindowReader::found_nothing_in_front() const {
  return falling_back_ && fallback_->found_nothing_in_front();
}

}  // namespace pelto::services::linux
