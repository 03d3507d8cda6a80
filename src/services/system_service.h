#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "services/platform.h"
#include "services/settings.h"

namespace pelto::services {

// Facts about the user and the host, read from the operating system.
struct System {
  std::string user_realname;
  std::string user_username;
  std::string device_name;
  std::string device_hostname;
  std::string device_platform;
  std::string device_distro;
  std::string device_desktop_env;
  std::string device_arch;

  bool operator==(const System&) const = default;
  std::string debug_text() const;
};

// The platform readers that SystemService reads through.
struct IdentityReaders {
  std::shared_ptr<const UserFactsReader> user_facts;
  std::shared_ptr<const PlatformIdentifierReader> platform_identifier;
  std::shared_ptr<const UserDirectory> user_directory;
};

// The platform's readers.
IdentityReaders platform_identity_readers();

// The local user id in a `dscl . -list /Users GeneratedUID` listing: the rest of the one line whose first
// field is exactly `user_name`, without blanks and in lower case; empty when there is no such line.
std::string parse_dscl_listing(std::string_view listing, std::string_view user_name);

// The agent id in the content of "agent-id.json", or nothing when the content is unreadable.
std::optional<std::string> parse_agent_configuration(std::string_view content);

// The compact content of "agent-id.json" for an agent id.
std::string format_agent_configuration(const std::string& agent_id);

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// A new random version-4 UUID in lower-case hyphenated form.
std::string new_uuid_v4();

// Who and where the agent is: computes its records afresh on every call and keeps nothing. No operation
// fails; each gives a complete value.
class SystemService {
 public:
  SystemService(Paths paths, IdentityReaders readers) : paths_(std::move(paths)), readers_(std::move(readers)) {}
  // With the platform's readers.
  explicit SystemService(Paths paths) : SystemService(std::move(paths), platform_identity_readers()) {}

  SystemId get_system_ids() const;
  std::string get_or_create_agent_id() const;
  std::string get_user_id() const;
  System get_system_infos() const;

 private:
  Paths paths_;
  IdentityReaders readers_;
};

}  // namespace pelto::services
