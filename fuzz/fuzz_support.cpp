/*
 * Shared fuzzer helpers: one writes a whole file after creating its folders, the other checks a
 * property-list reader's entries and the managed-configuration parse.
 */
#include "fuzz_support.h"

#include <fstream>

#include "services/configuration_service.h"

namespace pelto::fuzz {

void write_whole_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed write aborts like a broken promise, since the reader would otherwise see a partial or
  // missing file.
  if (!out) std::abort();
}

int read_plist(PlistReader reader, std::string_view input) {
  if (const auto entries = reader(input)) {
    for (const auto& entry : *entries) {
      require_utf8(entry.key, "keys are UTF-8");
      if (entry.text) require_utf8(*entry.text, "texts are UTF-8");
    }
  }
  // The managed parse runs on every input, whether or not the chosen reader accepted it.
  if (const auto configuration = services::parse_managed_configuration(input)) {
    require(configuration->managed && configuration->structure && configuration->team,
            "a managed record has all three values");
    require_utf8(configuration->api_key + *configuration->structure + *configuration->team,
                 "managed values are UTF-8");
  }
  return 0;
}

}  // namespace pelto::fuzz
