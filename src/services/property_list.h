#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelto::services {

// One entry of a property list's root dictionary, in file order; `text` is set for string values only.
struct PlistEntry {
  std::string key;
  std::optional<std::string> text;

  bool operator==(const PlistEntry&) const = default;
};

using PlistEntries = std::vector<PlistEntry>;

// A managed list holds three short strings; these bounds are far above any real list, and low enough that
// no file can swamp a reader: anything larger or deeper is not read at all.
inline constexpr std::size_t MAX_PLIST_SIZE = 256 * 1024;
inline constexpr int MAX_PLIST_DEPTH = 32;

// The root dictionary of a property list, its encoding (binary, XML or plain text) told from its content.
// Every entry is kept, so a key given twice shows twice. Every text is UTF-8; a list holding one that is not
// does not read.
[[nodiscard]] Result<PlistEntries> parse_plist_root_dictionary(std::string_view content);

[[nodiscard]] Result<PlistEntries> parse_binary_plist_root(std::string_view content);
[[nodiscard]] Result<PlistEntries> parse_xml_plist_root(std::string_view content);
[[nodiscard]] Result<PlistEntries> parse_plain_text_plist_root(std::string_view content);

}  // namespace pelto::services
