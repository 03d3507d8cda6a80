#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/platform.h"

namespace pelto::services::linux {

inline constexpr const char* PLATFORM_NAME = "Linux";
inline constexpr const char* UNKNOWN_DESKTOP = "Unknown";

// The full name in a user-database comment field: its first comma-separated field, absent when empty.
std::optional<std::string> parse_full_name(std::string_view gecos);

// PRETTY_HOSTNAME of machine-info(5), absent when missing or empty.
std::optional<std::string> parse_pretty_hostname(const std::map<std::string, std::string>& machine_info);

// NAME (by default "Linux") and VERSION_ID of os-release(5), joined by one blank.
std::string parse_distribution(const std::map<std::string, std::string>& os_release);

// XDG_CURRENT_DESKTOP, else DESKTOP_SESSION, else UNKNOWN_DESKTOP; an empty value counts as unset.
std::string parse_desktop_environment(const char* current_desktop, const char* desktop_session);

// The kernel's machine name in the reader's notation; one it does not know gives "Unknown: <machine>".
std::string parse_architecture(std::string_view machine);

// User and host facts from the user database, the host name, machine-info, os-release, the session's
// environment and uname. Files are read below `root`.
class LinuxUserFactsReader final : public UserFactsReader {
 public:
  explicit LinuxUserFactsReader(std::filesystem::path root = "/") : root_(std::move(root)) {}

  std::optional<std::string> full_name() const override;
  std::optional<std::string> user_name() const override;
  std::optional<std::string> device_name() const override;
  std::optional<std::string> host_name() const override;
  std::string platform() const override;
  std::optional<std::string> distribution() const override;
  std::string desktop_environment() const override;
  std::optional<std::string> architecture() const override;

 private:
  std::filesystem::path root_;
};

}  // namespace pelto::services::linux
