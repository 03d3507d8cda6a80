/*
 * Parses a page call's JSON arguments and serves typed look-ups. `parse` runs the nlohmann parser
 * with a callback that keeps a stack of open objects and arrays and the keys each has seen,
 * because the parsed value keeps only one of two equal keys. A parse failure or a recorded
 * duplicate is stored as `problem_`. `find` returns that problem before anything else, so every
 * typed accessor fails with the same text. `answer_text` wraps a result as {"ok": ...} or
 * {"error": ...}.
 */
#include "base/page_call.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pelto {
namespace {

using json = nlohmann::json;

// A key given twice at the top level of the arguments, or twice in an object given as an argument.
struct Duplicate {
  std::string argument;
  std::optional<std::string> field;
};

// One open object or array while the argument text is read.
struct Level {
  bool object = false;
  std::vector<std::string> keys;
  std::string last_key;
};

void note_key(std::vector<Level>& open, std::string key, std::optional<Duplicate>& duplicate) {
  Level& level = open.back();
  // Only the first duplicate is kept; later keys are still recorded so that the key lists stay
  // complete.
  if (!duplicate && std::find(level.keys.begin(), level.keys.end(), key) != level.keys.end()) {
    // Depth 1 is the top-level object, so the key is itself an argument given twice.
    if (open.size() == 1) duplicate = Duplicate{key, std::nullopt};
    // Depth 2 inside a top-level object is a field of an argument, named by the outer level's last
    // key. Example: {"a":{"x":1,"x":2}} gives argument "a", field "x". Duplicates deeper down, or
    // inside an array of arguments, are not recorded.
    if (open.size() == 2 && open[0].object) duplicate = Duplicate{open[0].last_key, key};
  }
  level.keys.push_back(key);
  level.last_key = std::move(key);
}

// The value of the text, none when it is not JSON, with the first key given twice, which the value no longer shows.
std::optional<json> read_json(std::string_view text, std::optional<Duplicate>& duplicate) {
  std::vector<Level> open;
  // The callback only observes: returning true keeps every element in the result.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.push_back(Level{.object = true, .keys = {}, .last_key = {}}); break;
      case json::parse_event_t::array_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: open.pop_back(); break;
      case json::parse_event_t::key: note_key(open, parsed.get<std::string>(), duplicate); break;
      case json::parse_event_t::value: break;
    }
    return true;
  };
  // With exceptions off, invalid text yields a discarded value instead of throwing.
  json values = json::parse(text.begin(), text.end(), watch, false);
  if (values.is_discarded()) return std::nullopt;
  return values;
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) + "`: " +
         std::string(problem);
}

std::string command_not_found(std::string_view command) { return "command " + std::string(command) + " not found"; }

Arguments::Arguments(std::string command, nlohmann::json values)
    : command_(std::move(command)), values_(std::move(values)) {
  // A null value becomes an empty object, so a look-up reports "missing" rather than "not an
  // object".
  if (values_.is_null()) values_ = nlohmann::json::object();
}

Arguments Arguments::parse(std::string command, std::string_view text) {
  // Text of only spaces, tabs and line breaks means no arguments and no problem.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Arguments(std::move(command), nlohmann::json::object());
  }
  std::optional<Duplicate> duplicate;
  std::optional<nlohmann::json> values = read_json(text, duplicate);
  // Even when parsing failed, an empty object is stored, so command() and json() still answer.
  Arguments arguments(std::move(command), values ? std::move(*values) : nlohmann::json::object());
  if (!values) {
    arguments.problem_ = "invalid arguments of command `" + arguments.command_ + "`: not JSON";
  } else if (duplicate) {
    const std::string problem = duplicate->field ? "duplicate field `" + *duplicate->field + "`" : "given twice";
    arguments.problem_ = arguments.error(duplicate->argument, problem);
  }
  return arguments;
}

Result<const nlohmann::json*> Arguments::find(std::string_view key) const {
  if (problem_) return fail(*problem_);
  if (!values_.is_object()) return fail(error(key, "the arguments are not an object"));
  const auto it = values_.find(key);
  // A key set to null counts as missing.
  if (it == values_.end() || it->is_null()) return fail(error(key, "missing"));
  return &*it;
}

Result<nlohmann::json> Arguments::value(std::string_view key) const {
  return find(key).map([](const nlohmann::json* v) { return *v; });
}

Result<std::string> Arguments::string(std::string_view key) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  if (!(*found)->is_string()) return fail(error(key, "expected a string, got " + std::string((*found)->type_name())));
  return (*found)->get<std::string>();
}

Result<bool> Arguments::boolean(std::string_view key) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  if (!(*found)->is_boolean()) return fail(error(key, "expected a boolean, got " + std::string((*found)->type_name())));
  return (*found)->get<bool>();
}

Result<double> Arguments::number(std::string_view key) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  if (!(*found)->is_number()) return fail(error(key, "expected a number, got " + std::string((*found)->type_name())));
  return (*found)->get<double>();
}

Result<std::int32_t> Arguments::int32(std::string_view key) const {
  auto found = number(key);
  if (!found) return fail(found.error());
  // Example: 3.0 passes; 3.5 fails the trunc test; 2147483648 is above the range; NaN and
  // infinities fail isfinite before any comparison.
  const double v = *found;
  if (!std::isfinite(v) || v != std::trunc(v) || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return fail(error(key, "expected a whole number in the 32-bit range"));
  }
  return static_cast<std::int32_t>(v);
}

std::string answer_text(const Result<nlohmann::json>& answer) {
  nlohmann::json reply = nlohmann::json::object();
  if (answer) {
    reply["ok"] = *answer;
  } else {
    reply["error"] = answer.error();
  }
  // Texts that are not valid UTF-8 must not make the answer fail.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelto
