#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/property_list.h"
#include "base/utf8.h"

namespace pelto::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of a reader is a fault like a crash: stop here, so that the input is kept.
inline void require(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

inline void require_utf8(std::string_view text, const char* what) { require(is_utf8(text), what); }

// The first byte chooses one of `choices` readers; the rest is the input.
inline std::size_t choose(std::string_view& input, std::size_t choices) {
  if (input.empty()) return 0;
  const auto choice = static_cast<unsigned char>(input.front()) % choices;
  input.remove_prefix(1);
  return choice;
}

// A folder of this process's own for readers of files, removed at exit.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "pelto-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_folder(), ec);
    });
    return std::filesystem::path(name);
  }();
  return folder;
}

void write_whole_file(const std::filesystem::path& file, std::string_view content);

using PlistReader = Result<services::PlistEntries> (*)(std::string_view);

// Reads a managed list with one encoding's reader alone, then through the reader that tells the encoding.
int read_plist(PlistReader reader, std::string_view input);

}  // namespace pelto::fuzz
