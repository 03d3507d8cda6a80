#include "services/linux/machine_id_reader.h"

#include "base/ascii_case.h"
#include "base/debug_text.h"
#include "base/file_io.h"

namespace pelto::services::linux {

Result<std::string> parse_machine_id(std::string_view content) {
  const auto end = content.find_last_not_of(" \t\r\n");
  const auto id = content.substr(0, end == std::string_view::npos ? 0 : end + 1);
  const auto invalid = [&] { return fail("Invalid machine id " + quote_text(id)); };
  if (id.size() != 32) return invalid();
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = to_ascii_lower(id[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid();
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    uuid += c;
  }
  return uuid;
}

Result<std::string> read_machine_id(const std::filesystem::path& root) {
  // Where systemd keeps it, else where D-Bus keeps its own on systems without systemd.
  std::string errors;
  for (const auto* name : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    const auto file = root / name;
    if (!errors.empty()) errors += "; ";
    auto content = read_text_file(file);
    if (!content) {
      errors += content.error();
      continue;
    }
    auto id = parse_machine_id(*content);
    if (id) return id;
    errors += quote_path(file.string()) + ": " + id.error();
  }
  return fail(errors);
}

}  // namespace pelto::services::linux
