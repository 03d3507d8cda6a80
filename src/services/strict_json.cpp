#include "services/strict_json.h"

#include <vector>

#include "base/debug_text.h"

namespace pelto::services {
namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser, but stops at a key that its object already holds.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (open_.back()->contains(name)) {
      error = "duplicate key " + quote_text(name);
      return false;
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Where the next value goes; pointers stay valid because a container is only written while it is the
  // innermost open one.
  json* place(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  // nlohmann skips a byte-order mark on its own; a JSON text must not begin with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON value");
  // nlohmann also takes a NUL byte for the end of the input, which would let anything follow it.
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in the JSON text");
  StrictBuilder builder;
  try {
    if (!json::sax_parse(text, &builder, json::input_format_t::json, true, false)) {
      return fail(builder.error.empty() ? "invalid JSON" : builder.error);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return std::move(builder.root);
}

}  // namespace pelto::services
