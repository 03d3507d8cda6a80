/*
 * Rebuilds a fresh folder of attribute files from the input's "name=value" lines. The first byte
 * then chooses whether the folder is read as a power supply or as the DMI identity, and the
 * resulting texts must be UTF-8.
 */
#include "fuzz_support.h"
#include "services/linux/dmi_hardware_profile_reader.h"
#include "services/linux/power_supply_battery_reader.h"

namespace {

// "name=value" lines as the attribute files of one folder.
std::vector<std::pair<std::string, std::string>> attribute_lines(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> lines;
  while (!input.empty()) {
    // find gives npos on a last line without a newline; clamping to the size takes that line
    // whole.
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    // end + 1 skips the newline. For "a=1", end is 3, and the clamp removes 3 bytes rather than 4.
    input.remove_prefix(std::min(end + 1, input.size()));
    const std::size_t equals = line.find('=');
    // Lines without '=' or with an empty name, such as "=x", make no file; "a=" makes an empty
    // file.
    if (equals == std::string_view::npos || equals == 0) continue;
    lines.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return lines;
}

// Keeps every written file a direct child of the folder. It rejects ".", "..", slashes and NUL
// bytes, and names of 64 characters or more.
bool plain_file_name(const std::string& name) {
  return name != "." && name != ".." && name.size() < 64 && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// The folders of /sys the agent reads: a power supply and the DMI identity, as files.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto::services::linux;
  namespace fs = std::filesystem;
  std::string_view input = pelto::fuzz::text_of(data, size);
  const std::size_t choice = pelto::fuzz::choose(input, 2);
  const fs::path folder = pelto::fuzz::scratch_folder() / "folder";
  std::error_code ec;
  // Clears the previous run's files, so only this input's attributes are read. The error is
  // ignored, since the folder is absent on the first run.
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  // A repeated name keeps the later line's value, since each write truncates.
  for (const auto& [name, value] : attribute_lines(input)) {
    if (plain_file_name(name)) pelto::fuzz::write_whole_file(folder / name, value);
  }
  if (choice == 0) {
    if (const auto attributes = read_power_supply_folder(folder)) {
      (void)is_system_battery(*attributes);
      if (const auto battery = parse_power_supply(*attributes)) {
        pelto::fuzz::require_utf8(battery->state, "the state is UTF-8");
      }
    }
  } else if (const auto computer = parse_dmi_folder(folder)) {
    pelto::fuzz::require_utf8(computer->manufacturer + computer->hardware_model + computer->machine_serial,
                              "the computer's texts are UTF-8");
  }
  return 0;
}
