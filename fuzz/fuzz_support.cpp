#include "fuzz_support.h"

#include <fstream>

namespace pelto::fuzz {

void write_whole_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) std::abort();
}

}  // namespace pelto::fuzz
