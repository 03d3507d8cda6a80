#include "services/linux/gnome_shell_front_window_reader.h"

#include <gio/gio.h>

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "base/folders.h"
#include "pelto_gnome_extension.h"
#include "base/file_io.h"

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

std::filesystem::path extension_folder(const std::filesystem::path& data_folder) {
  return data_folder / "gnome-shell" / "extensions" / GNOME_EXTENSION_UUID;
}

// The Shell's settings, with their schema to tell which keys this Shell version has.
class ShellSettings {
 public:
  explicit ShellSettings(GSettingsSchema* schema) : schema_(schema), settings_(g_settings_new_full(schema, nullptr, nullptr)) {}
  ShellSettings(ShellSettings&& other) noexcept
      : schema_(std::exchange(other.schema_, nullptr)), settings_(std::exchange(other.settings_, nullptr)) {}
  ShellSettings(const ShellSettings&) = delete;
  ShellSettings& operator=(const ShellSettings&) = delete;
  ShellSettings& operator=(ShellSettings&&) = delete;
  ~ShellSettings() {
    if (settings_ != nullptr) g_object_unref(settings_);
    if (schema_ != nullptr) g_settings_schema_unref(schema_);
  }
  GSettings* get() const { return settings_; }
  bool has_key(const char* key) const { return g_settings_schema_has_key(schema_, key) != FALSE; }

 private:
  GSettingsSchema* schema_;
  GSettings* settings_;
};

Result<ShellSettings> shell_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup(source, SHELL_SCHEMA, TRUE) : nullptr;
  if (schema == nullptr) return fail("the GNOME Shell settings schema is not installed");
  return ShellSettings(schema);
}

// Whether the list of that key holds the extension.
bool lists_extension(GSettings* settings, const char* key) {
  gchar** values = g_settings_get_strv(settings, key);
  const bool has = g_strv_contains(values, GNOME_EXTENSION_UUID) != FALSE;
  g_strfreev(values);
  return has;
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

Result<GnomeExtensionCopy> install_gnome_extension(const std::vector<std::filesystem::path>& data_folders,
                                                   int shell_major_version) {
  if (data_folders.empty()) return fail("no data folder");
  const auto files = gnome_extension_files(shell_major_version);
  const auto holds_files = [&](const std::filesystem::path& folder) {
    for (const auto& [name, content] : files) {
      const auto current = read_text_file(folder / name);
      if (!current || *current != content) return false;
    }
    return true;
  };
  for (auto data_folder = data_folders.begin() + 1; data_folder != data_folders.end(); ++data_folder) {
    if (holds_files(extension_folder(*data_folder))) return GnomeExtensionCopy::System;
  }
  const auto folder = extension_folder(data_folders.front());
  // The Shell runs what is in there as the user: no one else may put a file of theirs in its place.
  if (auto created = create_folders(folder); !created) {
    return fail("cannot create " + folder.string() + ": " + created.error());
  }
  for (const auto& [name, content] : files) {
    const auto file = folder / name;
    if (const auto current = read_text_file(file); current && *current == content) continue;
    // Whole or not at all: the Shell loads whatever is there at the next login.
    if (auto written = replace_file(file, content); !written) {
      return fail("cannot write " + file.string() + ": " + written.error());
    }
  }
  return GnomeExtensionCopy::User;
}

bool gnome_extension_installed(const std::vector<std::filesystem::path>& data_folders) {
  std::error_code ec;
  for (const auto& data_folder : data_folders) {
    if (std::filesystem::is_regular_file(extension_folder(data_folder) / "metadata.json", ec)) return true;
  }
  return false;
}

Result<void> enable_gnome_extension() {
  auto settings = shell_settings();
  if (!settings) return fail(settings.error());
  if (lists_extension(settings->get(), "enabled-extensions")) return {};
  // The user's choice, made in the Extensions application: it stands.
  if (settings->has_key("disabled-extensions") && lists_extension(settings->get(), "disabled-extensions")) return {};
  gchar** values = g_settings_get_strv(settings->get(), "enabled-extensions");
  std::vector<const gchar*> enabled(values, values + g_strv_length(values));
  enabled.push_back(GNOME_EXTENSION_UUID);
  enabled.push_back(nullptr);
  g_settings_set_strv(settings->get(), "enabled-extensions", enabled.data());
  g_strfreev(values);
  g_settings_sync();
  return {};
}

Result<bool> gnome_extension_allowed() {
  auto settings = shell_settings();
  if (!settings) return fail(settings.error());
  if (settings->has_key("disable-user-extensions") &&
      g_settings_get_boolean(settings->get(), "disable-user-extensions") != FALSE)
    return false;
  if (settings->has_key("disabled-extensions") && lists_extension(settings->get(), "disabled-extensions")) return false;
  return lists_extension(settings->get(), "enabled-extensions");
}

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
