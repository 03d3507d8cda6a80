#include <array>

#include <nlohmann/json.hpp>

#include "services/configuration_service.h"

namespace pelto::services {
namespace {

using json = nlohmann::json;

// Sees what a parsed document would hide: a key given twice, the exact type of each value, the array form.
class EntityReader {
 public:
  bool null() { return value(Kind::Null, nullptr); }
  bool boolean(bool) { return value(Kind::Other, nullptr); }
  bool number_integer(json::number_integer_t) { return value(Kind::Other, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(Kind::Other, nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return value(Kind::Other, nullptr); }
  bool string(std::string& text) { return value(Kind::String, &text); }
  bool binary(json::binary_t&) { return value(Kind::Other, nullptr); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    field_ = field_named(name);
    if (field_ == IGNORED) return true;
    if (seen_[field_]) return false;
    seen_[field_] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Configuration configuration() && {
    return Configuration{std::move(*values_[API_KEY]), std::move(values_[STRUCTURE]), std::move(values_[TEAM]), false};
  }

 private:
  enum class Kind { Null, String, Container, Other };
  static constexpr std::size_t API_KEY = 0, STRUCTURE = 1, TEAM = 2, IGNORED = 3;

  static std::size_t field_named(const std::string& name) {
    if (name == "ApiKey") return API_KEY;
    if (name == "Structure") return STRUCTURE;
    if (name == "Team") return TEAM;
    return IGNORED;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      root_is_array_ = array;
      ++depth_;
      return true;
    }
    if (!value(Kind::Container, nullptr)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    if (root_is_array_) return position_ == 3;
    return values_[API_KEY].has_value();
  }

  // A value at depth 1 fills a field; anything deeper belongs to a skipped value.
  bool value(Kind kind, std::string* text) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    std::size_t field = field_;
    if (root_is_array_) {
      if (position_ == 3) return false;
      field = position_++;
    }
    if (field == IGNORED) return true;
    if (kind == Kind::String) {
      values_[field] = std::move(*text);
      return true;
    }
    return kind == Kind::Null && field != API_KEY;
  }

  int depth_ = 0;
  bool root_is_array_ = false;
  std::size_t field_ = IGNORED;
  std::size_t position_ = 0;
  std::array<bool, 3> seen_{};
  std::array<std::optional<std::string>, 3> values_;
};

}  // namespace

Result<Configuration> parse_configuration_entity(std::string_view text) {
  // The parser takes a NUL byte for the end of the input, which would let anything follow it.
  if (text.find('\0') != std::string_view::npos) return fail(CONFIG_FORMAT_ERROR);
  // The parser would also skip a leading byte-order mark, which is no JSON white space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail(CONFIG_FORMAT_ERROR);
  EntityReader reader;
  try {
    if (!json::sax_parse(text, &reader)) return fail(CONFIG_FORMAT_ERROR);
  } catch (const std::exception&) {
    return fail(CONFIG_FORMAT_ERROR);
  }
  return std::move(reader).configuration();
}

Result<std::string> serialize_configuration_entity(const Configuration& configuration) {
  using ordered_json = nlohmann::ordered_json;
  auto optional = [](const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(nullptr); };
  ordered_json entity;
  entity["ApiKey"] = configuration.api_key;
  entity["Structure"] = optional(configuration.structure);
  entity["Team"] = optional(configuration.team);
  try {
    return entity.dump();
  } catch (const json::exception&) {
    return fail("The configuration holds a text that is not UTF-8.");
  }
}

}  // namespace pelto::services
