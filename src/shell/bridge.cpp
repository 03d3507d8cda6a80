#include "shell/bridge.h"

#include <thread>

#include "base/logging.h"
#include "shell/application_impl.h"
#include "shell/main_thread.h"

namespace pelto::shell {

PendingReply::PendingReply(std::string command, std::unique_ptr<PageReply> reply)
    : command_(std::move(command)), reply_(std::move(reply)) {}

PendingReply::~PendingReply() {
  if (!answered_) answer(fail("command " + command_ + " gave no answer"));
}

void PendingReply::answer(const Result<nlohmann::json>& result) {
  if (answered_) return;
  answered_ = true;
  reply_->answer(answer_text(result));
}

void Application::Impl::Hosted::page_call(std::optional<std::string> command, std::string arguments,
                                          std::unique_ptr<PageReply> raw_reply) {
  auto reply = std::make_unique<PendingReply>(command.value_or(""), std::move(raw_reply));
  if (!command) {
    reply->answer(fail("a host call is an object {cmd, args} with a command name"));
    return;
  }
  nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
  if (args.is_discarded()) args = nlohmann::json();
  app->dispatch(*window, *command, args, std::move(reply));
}

void Application::Impl::dispatch(Window& window, const std::string& command, const nlohmann::json& args,
                                 Reply reply) {
  Arguments arguments(command, args);
  if (command.starts_with("plugin:")) {
    if (!dispatch_builtin(window, arguments, reply)) reply->answer(fail(command_not_found(command)));
    return;
  }
  const auto it = commands->find(command);
  if (it == commands->end()) {
    reply->answer(fail(command_not_found(command)));
    return;
  }
  auto work = [handler = it->second, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
    Result<nlohmann::json> result;
    try {
      result = handler(arguments);
    } catch (const std::exception& e) {
      result = fail("command " + arguments.command() + " failed: " + e.what());
    } catch (...) {
      result = fail("command " + arguments.command() + " failed");
    }
    std::shared_ptr<PendingReply> shared(std::move(reply));
    post_to_main_thread([shared = std::move(shared), result = std::move(result)]() { shared->answer(result); });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception& e) {
    log::error(APPLICATION_TARGET, "Cannot start command {}: {}", command, e.what());
  }
}

}  // namespace pelto::shell
