#include "services/linux/env_file.h"

#include "base/file_io.h"

namespace pelto::services::linux {
namespace {

constexpr std::string_view BLANKS = " \t\r";

bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

// Shell quoting as these files use it: '…' literal, "…" with \" \\ \$ \` escapes, bare words with \x.
std::optional<std::string> unquote(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {
      const auto end = raw.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(raw.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= raw.size()) return std::nullopt;
        const char d = raw[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
          out += raw[i + 1];
          i += 2;
        } else {
          out += d;
          ++i;
        }
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 < raw.size()) out += raw[i + 1];
      i += 2;
    } else if (c == ' ' || c == '\t') {
      return std::nullopt;  // a second word: not a plain assignment
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_env_file(std::string_view text) {
  std::map<std::string, std::string> vars;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = line.substr(0, eq);
    if (!valid_name(name)) continue;
    if (auto value = unquote(line.substr(eq + 1))) vars[std::string(name)] = std::move(*value);
  }
  return vars;
}

std::optional<std::map<std::string, std::string>> read_env_file(const std::filesystem::path& file) {
  auto content = read_text_file(file);
  if (!content) return std::nullopt;
  return parse_env_file(*content);
}

}  // namespace pelto::services::linux
