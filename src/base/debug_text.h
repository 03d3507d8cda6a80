#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto {

// A text between double quotes with the escapes of the agent's debug texts.
std::string quote_text(std::string_view text);

// A path between double quotes: as quote_text, plus \' and \xHH for bytes that are not UTF-8.
std::string quote_path(std::string_view path);

// Builds the one-line debug text "Type { a: 1, b: \"x\" }".
class DebugText {
 public:
  explicit DebugText(std::string_view type_name);

  DebugText& text(std::string_view name, std::string_view value);
  DebugText& path(std::string_view name, std::string_view value);
  DebugText& integer(std::string_view name, std::int64_t value);
  DebugText& unsigned_integer(std::string_view name, std::uint64_t value);
  DebugText& number(std::string_view name, double value);
  DebugText& number(std::string_view name, float value);
  DebugText& boolean(std::string_view name, bool value);
  // A value already in debug form (a nested record, a list).
  DebugText& raw(std::string_view name, std::string_view value);
  DebugText& optional_text(std::string_view name, const std::optional<std::string>& value);
  DebugText& optional_raw(std::string_view name, const std::optional<std::string>& debug_value);

  std::string str() const;

 private:
  void begin_field(std::string_view name);
  std::string out_;
  bool first_ = true;
};

// Debug form of a floating-point number: shortest text that reads back in its own width, with ".0" for
// whole values.
std::string debug_number(double value);
std::string debug_number(float value);

// "[a, b]", where each element is already in debug form.
std::string debug_list(const std::vector<std::string>& debug_values);

// Some(x) or None, where x is already in debug form.
std::string debug_optional(const std::optional<std::string>& debug_value);

}  // namespace pelto
