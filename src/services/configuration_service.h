#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"

namespace pelto::services {

// The API key and the structure and team the user picked.
struct Configuration {
  std::string api_key;
  std::optional<std::string> structure;
  std::optional<std::string> team;
  bool managed = false;  // came from a managed property list; never written, never compared

  // Key, structure and team equal; `managed` is not compared.
  bool equal_to(const Configuration& other) const;
};

inline constexpr const char* MANAGED_CONFIGURATION_ERROR = "Cannot read managed configuration file";
inline constexpr const char* CONFIG_FOLDER_ERROR = "Failed to create config file";
inline constexpr const char* CONFIG_FILE_CREATE_ERROR = "Cannot create agent configuration file.";
inline constexpr const char* CONFIG_FILE_READ_ERROR = "Failed to read configuration file.";
inline constexpr const char* CONFIG_FORMAT_ERROR = "Failed to read configuration file. Wrong JSON format.";

// Reads the text of "configuration.json" strictly: exact keys and types, no key twice, nothing after the value.
[[nodiscard]] Result<Configuration> parse_configuration_entity(std::string_view text);
// The compact text written to "configuration.json"; fails only when a text is not UTF-8.
[[nodiscard]] Result<std::string> serialize_configuration_entity(const Configuration& configuration);
// Reads a managed property list in any of its three encodings; `managed` is true in the result.
[[nodiscard]] Result<Configuration> parse_managed_configuration(std::string_view content);

// The configuration store: a managed property list (read only, wins when present) or "configuration.json".
// Nothing is cached; every call goes to disk.
class ConfigurationService {
 public:
  explicit ConfigurationService(Paths paths) : paths_(std::move(paths)) {}

  [[nodiscard]] Result<Configuration> read_configuration() const;
  [[nodiscard]] Result<Configuration> read_local_configuration() const;
  [[nodiscard]] Result<void> save_configuration(Configuration configuration) const;
  bool is_managed() const;
  [[nodiscard]] Result<void> delete_configuration() const;
  // The log file path; the log folder and file exist when it returns. Fails, writing nothing, when
  // check_log_folder does.
  [[nodiscard]] Result<std::filesystem::path> get_log_file_path() const;
  // Why the log folder is not to be written to: it exists and another user could change it (the error
  // names the folder and its owner).
  [[nodiscard]] Result<void> check_log_folder() const;

  const Paths& paths() const { return paths_; }

 private:
  Paths paths_;
};

}  // namespace pelto::services
