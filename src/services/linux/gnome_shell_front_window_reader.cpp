#include "services/linux/gnome_shell_front_window_reader.h"

#include <gio/gio.h>

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "folders.h"
#include "pelto_gnome_extension.h"
#include "services/file_text.h"

namespace pelto::services::linux {
namespace {

constexpr const char* SHELL_NAME = "org.gnome.Shell";
constexpr const char* SHELL_SCHEMA = "org.gnome.shell";

std::string embedded(std::string_view name) {
  for (const auto& file : gnome_extension_assets().files()) {
    if (file.path == name) return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  }
  return {};
}

std::vector<std::string> strv_without(gchar** values, std::string_view unwanted) {
  std::vector<std::string> out;
  for (gchar** value = values; value != nullptr && *value != nullptr; ++value) {
    if (*value != unwanted) out.emplace_back(*value);
  }
  return out;
}

void set_strv(GSettings* settings, const char* key, const std::vector<std::string>& values) {
  std::vector<const gchar*> pointers;
  for (const auto& value : values) pointers.push_back(value.c_str());
  pointers.push_back(nullptr);
  g_settings_set_strv(settings, key, pointers.data());
}

}  // namespace

std::optional<int> parse_shell_major_version(std::string_view version) {
  int major = 0;
  const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (error != std::errc() || end == version.data() || major <= 0) return std::nullopt;
  if (end != version.data() + version.size() && *end != '.') return std::nullopt;
  return major;
}

std::map<std::string, std::string> gnome_extension_files(int shell_major_version) {
  const char* entry = shell_major_version >= GNOME_MODULE_EXTENSIONS_VERSION ? "entry.js" : "entry-legacy.js";
  return {{"metadata.json", embedded("metadata.json")},
          {"extension.js", embedded("front-window.js") + embedded(entry)}};
}

Result<bool> install_gnome_extension(const std::filesystem::path& data_home, int shell_major_version) {
  const auto folder = data_home / "gnome-shell" / "extensions" / GNOME_EXTENSION_UUID;
  // The Shell runs what is in there as the user: no one else may put a file of theirs in its place.
  if (auto created = create_folders(folder); !created) {
    return fail("cannot create " + folder.string() + ": " + created.error());
  }
  bool wrote = false;
  for (const auto& [name, content] : gnome_extension_files(shell_major_version)) {
    const auto file = folder / name;
    if (const auto current = read_text_file(file); current && *current == content) continue;
    if (!write_text_file(file, content)) return fail("cannot write " + file.string());
    wrote = true;
  }
  return wrote;
}

Result<void> enable_gnome_extension() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup(source, SHELL_SCHEMA, TRUE) : nullptr;
  if (schema == nullptr) return fail("the GNOME Shell settings schema is not installed");
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  gchar** enabled = g_settings_get_strv(settings, "enabled-extensions");
  auto wanted = strv_without(enabled, GNOME_EXTENSION_UUID);
  const bool listed = wanted.size() != g_strv_length(enabled);
  g_strfreev(enabled);
  if (!listed) {
    wanted.emplace_back(GNOME_EXTENSION_UUID);
    set_strv(settings, "enabled-extensions", wanted);
  }
  if (g_settings_schema_has_key(schema, "disabled-extensions")) {
    gchar** disabled = g_settings_get_strv(settings, "disabled-extensions");
    const auto kept = strv_without(disabled, GNOME_EXTENSION_UUID);
    if (kept.size() != g_strv_length(disabled)) set_strv(settings, "disabled-extensions", kept);
    g_strfreev(disabled);
  }
  g_settings_sync();
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return {};
}

GnomeShellFrontWindowReader::GnomeShellFrontWindowReader(SessionBus bus, std::unique_ptr<FrontWindowReader> fallback,
                                                         std::filesystem::path proc_root)
    : bus_(std::move(bus)), fallback_(std::move(fallback)), proc_root_(std::move(proc_root)) {
  // Subscribed to the Shell's well-known name, the bus delivers only what its owner sends.
  g_main_context_push_thread_default(bus_.context());
  front_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.connection(), SHELL_NAME, FRONT_WINDOW_INTERFACE, "FrontWindowChanged", FRONT_WINDOW_OBJECT, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &GnomeShellFrontWindowReader::on_front_window_changed, this, nullptr);
  owner_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      SHELL_NAME, G_DBUS_SIGNAL_FLAGS_NONE, &GnomeShellFrontWindowReader::on_owner_changed, this, nullptr);
  g_main_context_pop_thread_default(bus_.context());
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
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_.connection(), SHELL_NAME, FRONT_WINDOW_OBJECT,
                                                FRONT_WINDOW_INTERFACE, "GetFrontWindow", nullptr,
                                                G_VARIANT_TYPE("(uuu)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(COMPOSITOR_CALL_TIMEOUT.count()), nullptr, &error);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  guint32 pid = 0;
  FocusedWindow focused;
  g_variant_get(reply, "(uuu)", &pid, &focused.width, &focused.height);
  g_variant_unref(reply);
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
