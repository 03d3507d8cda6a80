#include "base/page_call.h"

#include <cmath>
#include <limits>

namespace pelto {

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) + "`: " +
         std::string(problem);
}

std::string command_not_found(std::string_view command) { return "command " + std::string(command) + " not found"; }

Arguments::Arguments(std::string command, nlohmann::json values)
    : command_(std::move(command)), values_(std::move(values)) {
  if (values_.is_null()) values_ = nlohmann::json::object();
}

Result<const nlohmann::json*> Arguments::find(std::string_view key) const {
  if (!values_.is_object()) return fail(error(key, "the arguments are not an object"));
  const auto it = values_.find(key);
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
