#pragma once

#include <filesystem>

#include "base/result.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The hardware profile from a DMI folder (/sys/class/dmi/id): manufacturer = sys_vendor, model =
// product_name and product_version joined by one blank, serial = product_serial when readable, else empty.
// Fails when sys_vendor cannot be read.
[[nodiscard]] Result<ComputerSystem> parse_dmi_folder(const std::filesystem::path& folder);

// The hardware profile from /sys/class/dmi/id under the given root. A machine without that folder has none,
// which is said once per process.
class DmiHardwareProfileReader : public HardwareProfileReader {
 public:
  explicit DmiHardwareProfileReader(std::filesystem::path root = "/");
  std::optional<ComputerSystem> read_hardware_profile() override;

 private:
  std::filesystem::path root_;
};

}  // namespace pelto::services::linux
