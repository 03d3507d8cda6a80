#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The content of machine-id(5) (32 hexadecimal digits and a line feed) as a lower-case 8-4-4-4-12 UUID.
[[nodiscard]] Result<std::string> parse_machine_id(std::string_view content);

// `root`/etc/machine-id as the machine's platform identifier, else `root`/var/lib/dbus/machine-id.
[[nodiscard]] Result<std::string> read_machine_id(const std::filesystem::path& root);

// The platform identifier from the machine id below `root`.
class MachineIdReader final : public PlatformIdentifierReader {
 public:
  explicit MachineIdReader(std::filesystem::path root = "/") : root_(std::move(root)) {}
  [[nodiscard]] Result<std::string> platform_uuid() const override { return read_machine_id(root_); }

 private:
  std::filesystem::path root_;
};

}  // namespace pelto::services::linux
