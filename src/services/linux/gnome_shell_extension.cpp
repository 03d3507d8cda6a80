#include "services/linux/gnome_shell_extension.h"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "base/child_process.h"
#include "base/file_io.h"
#include "base/folders.h"
#include "base/logging.h"
#include "base/trim.h"
#include "pelto_gnome_extension.h"
#include "services/linux/desktop_entry_lister.h"
#include "services/linux/front_window.h"

namespace pelto::services::linux {
namespace {

// The lines of the set-up kept the target of the reader factory they came from.
constexpr const char* TARGET = "pelto::services::linux::platform_factory";
constexpr const char* SHELL_NAME = "org.gnome.Shell";
constexpr const char* SHELL_SCHEMA = "org.gnome.shell";

std::string embedded(std::string_view name) {
  const EmbeddedFile* file = gnome_extension_assets().find(name);
  return file != nullptr ? std::string(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size())
                         : std::string();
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

std::optional<std::string> shell_version(const SessionBus& bus) {
  const auto value = bus.property(SHELL_NAME, "/org/gnome/Shell", SHELL_NAME, "ShellVersion");
  if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return g_variant_get_string(value->get(), nullptr);
}

// The running Shell's version; while it starts, before it offers the property, the installed one's.
std::optional<int> shell_major_version(const SessionBus& bus) {
  if (const auto version = shell_version(bus)) return parse_shell_major_version(*version);
  const auto output = run_process({"gnome-shell", "--version"});
  constexpr std::string_view PREFIX = "GNOME Shell ";
  if (!output || !output->standard_output.starts_with(PREFIX)) return std::nullopt;
  return parse_shell_major_version(trim(std::string_view(output->standard_output).substr(PREFIX.size())));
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
  const std::size_t count = g_strv_length(values);
  // The list as it is, ours, and the null that ends it.
  std::vector<const gchar*> enabled(count + 2, nullptr);
  std::copy(values, values + count, enabled.begin());
  enabled[count] = GNOME_EXTENSION_UUID;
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

bool gnome_shell_serves(const SessionBus& bus) {
  return in_wayland_session() && !bus.owner_of("org.kde.KWin") && bus.owner_of(SHELL_NAME);
}

void setup_gnome_extension(const Paths& paths) {
  if (!in_wayland_session()) return;
  auto bus = SessionBus::open();
  if (!bus || !gnome_shell_serves(*bus)) return;
  const auto major = shell_major_version(*bus);
  if (!major) {
    log::warn(TARGET, "Cannot install the GNOME Shell extension {}: GNOME Shell gives no version", GNOME_EXTENSION_UUID);
    return;
  }
  if (auto installed = install_gnome_extension(xdg_data_folders(), *major); !installed) {
    log::warn(TARGET, "Cannot install the GNOME Shell extension {}: {}", GNOME_EXTENSION_UUID, installed.error());
    return;
  }
  // Once for this user: whatever they do with it afterwards in the Extensions application stands. That is
  // recorded in the log folder, which is not written into while another user could change it (start-up said
  // so already); without the record the extension is left for the user to enable.
  if (!check_own_folder(paths.log_folder())) return;
  const auto enabled_once = paths.log_folder() / GNOME_EXTENSION_ENABLED_FILE;
  std::error_code ec;
  if (std::filesystem::exists(enabled_once, ec)) return;
  if (auto enabled = enable_gnome_extension(); !enabled) {
    log::warn(TARGET, "Cannot enable the GNOME Shell extension {}: {}", GNOME_EXTENSION_UUID, enabled.error());
    return;
  }
  (void)replace_file(enabled_once, "");
}

}  // namespace pelto::services::linux
