#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace pelto {

// The shell's argument error: names the argument and the command, then what is wrong with it.
std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);
// The answer to a command name that nobody registered.
std::string command_not_found(std::string_view command);

// The JSON arguments of one page call, with typed look-ups that fail with the shell's argument error.
class Arguments {
 public:
  Arguments(std::string command, nlohmann::json values);

  // The arguments of a call from their JSON text; blank text gives none. Text that is not JSON, or that gives
  // a key twice at the top level or in an object given as an argument, which the parsed value no longer shows,
  // makes every look-up fail with that problem: only a command that reads its arguments is refused for it.
  static Arguments parse(std::string command, std::string_view text);

  const std::string& command() const { return command_; }
  const nlohmann::json& json() const { return values_; }

  // The argument itself, of whatever type; fails when it is missing.
  [[nodiscard]] Result<nlohmann::json> value(std::string_view key) const;
  [[nodiscard]] Result<std::string> string(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<double> number(std::string_view key) const;
  // A whole number in the range of a 32-bit signed integer.
  [[nodiscard]] Result<std::int32_t> int32(std::string_view key) const;

  [[nodiscard]] std::string error(std::string_view key, std::string_view problem) const {
    return argument_error(command_, key, problem);
  }

 private:
  [[nodiscard]] Result<const nlohmann::json*> find(std::string_view key) const;

  std::string command_;
  nlohmann::json values_;
  std::optional<std::string> problem_;
};

// One JSON value, or an error text that the page receives as the rejection of its call.
using CommandAnswer = Result<nlohmann::json>;
// Gives a call its answer, once, from any thread.
using CommandReply = std::function<void(CommandAnswer)>;

// The application's own page commands, every call whose name is not the shell's ("plugin:..."): called on the
// main thread, it must return at once, and answer each call once, from whatever thread does the work.
using CommandHandler = std::function<void(Arguments call, CommandReply reply)>;

// The JSON text the page receives: {"ok": value} or {"error": text}.
std::string answer_text(const Result<nlohmann::json>& answer);

}  // namespace pelto
