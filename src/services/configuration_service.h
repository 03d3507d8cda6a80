#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "paths.h"
#include "result.h"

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
  // The log file path; the log folder and file exist when it returns.
  [[nodiscard]] Result<std::filesystem::path> get_log_file_path() const;

  const Paths& paths() const { return paths_; }

 private:
  Paths paths_;
};

}  // namespace pelto::services
