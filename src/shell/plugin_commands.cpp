/*
 * Answers, by name, the built-in commands a page can send, checking each command's arguments and
 * replying once. dispatch_builtin returns false for a name it does not know and leaves the reply
 * unanswered for its caller. "plugin:shell|open" passes the reply on to open_link, which answers
 * it later.
 */
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/application_impl.h"
#include "shell/color_scheme.h"
#include "shell/context_menu.h"

namespace pelto::shell {
namespace {

constexpr const char* PLATFORM_NAME = "linux";

Result<LogicalSize> logical_size_argument(const Arguments& arguments) {
  // X11 keeps window sizes in 16 bits.
  constexpr double LARGEST = 32767;
  LogicalSize size;
  for (const auto& [key, field] : {std::pair{"width", &size.width}, std::pair{"height", &size.height}}) {
    auto value = arguments.number(key);
    if (!value) return fail(value.error());
    // The negated form also rejects NaN. The value is then rounded to the nearest whole number:
    // 640.5 gives 641 and 1.2 gives 1.
    if (!(*value >= 1 && *value <= LARGEST)) return fail(arguments.error(key, "expected a number from 1 to 32767"));
    *field = static_cast<std::uint32_t>(*value + 0.5);
  }
  return size;
}

}  // namespace

bool Application::Impl::dispatch_builtin(Window& window, const Arguments& arguments, Reply& reply) {
  const std::string& command = arguments.command();
  if (command == "plugin:shell|open") {
    auto url = arguments.string("url");
    if (url) {
      open_link(*url, std::move(reply));
    } else {
      reply->answer(fail(url.error()));
    }
    return true;
  }
  if (command == "plugin:process|exit") {
    auto code = arguments.int32("code");
    if (code) owner->exit(*code);
    reply->answer(fail(code.error()));
    return true;
  }
  // Turns any successful result into a null answer and keeps a failure's error.
  const auto done = [](auto&&) { return nlohmann::json(); };
  Result<nlohmann::json> answer;
  if (command == "plugin:window|set_size") {
    // A failed size check leaves the window unchanged and passes the error on.
    answer = logical_size_argument(arguments).map([&](LogicalSize size) {
      window.set_size(size);
      return nlohmann::json();
    });
  } else if (command == "plugin:window|set_skip_taskbar") {
    auto skip = arguments.boolean("skip");
    if (skip) window.set_skip_taskbar(*skip);
    answer = skip.map(done);
  } else if (command == "plugin:window|set_resizable") {
    auto resizable = arguments.boolean("resizable");
    if (resizable) window.set_resizable(*resizable);
    answer = resizable.map(done);
  } else if (command == "plugin:window|hide") {
    window.hide();
    answer = nlohmann::json();
  } else if (command == "plugin:window|theme") {
    // The window's theme, as "dark" or "light".
    answer = nlohmann::json(std::string(theme_name(window.theme())));
  } else if (command == "plugin:app|version") {
    answer = nlohmann::json(description.version);
  } else if (command == "plugin:os|platform") {
    answer = nlohmann::json(PLATFORM_NAME);
  } else if (command == "plugin:context_menu|show_context_menu" && context_menu) {
    auto request = parse_context_menu(arguments);
    if (request) show_context_menu(window, *request);
    answer = request.map(done);
  } else {
    return false;
  }
  reply->answer(answer);
  return true;
}

}  // namespace pelto::shell
