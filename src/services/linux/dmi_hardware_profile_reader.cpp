#include "services/linux/dmi_hardware_profile_reader.h"

#include <mutex>
#include <string>
#include <system_error>

#include "base/debug_text.h"
#include "base/logging.h"
#include "base/file_io.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::dmi_hardware_profile_reader";

// The trimmed content of a DMI attribute, or the empty text when it cannot be read.
std::string attribute(const std::filesystem::path& folder, const char* name) {
  auto content = read_text_file(folder / name);
  return content ? make_utf8(trim(*content)) : std::string();
}

}  // namespace

Result<ComputerSystem> parse_dmi_folder(const std::filesystem::path& folder) {
  auto vendor = read_text_file(folder / "sys_vendor");
  if (!vendor) return fail(vendor.error());
  ComputerSystem profile;
  profile.manufacturer = make_utf8(trim(*vendor));
  const auto name = attribute(folder, "product_name");
  const auto version = attribute(folder, "product_version");
  profile.hardware_model = name.empty() || version.empty() ? name + version : name + " " + version;
  profile.machine_serial = attribute(folder, "product_serial");
  return profile;
}

DmiHardwareProfileReader::DmiHardwareProfileReader(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<ComputerSystem> DmiHardwareProfileReader::read_hardware_profile() {
  const auto folder = root_ / "sys/class/dmi/id";
  std::error_code ec;
  if (std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found) {
    // ARM boards and some virtual machines have no DMI tables: nothing is wrong, and nothing will change.
    static std::once_flag said;
    std::call_once(said, [] {
      log::info(TARGET, "This machine has no DMI tables (/sys/class/dmi): its manufacturer, model and serial "
                        "number are left empty.");
    });
    return std::nullopt;
  }
  auto profile = parse_dmi_folder(folder);
  if (!profile) {
    log::error(TARGET, "Failed to read the hardware profile. {}", quote_text(profile.error()));
    return std::nullopt;
  }
  return *profile;
}

}  // namespace pelto::services::linux
