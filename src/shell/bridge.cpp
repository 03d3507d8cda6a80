/*
 * Routes each page call to a handler and makes sure it is answered once. page_call wraps the raw
 * reply in a PendingReply; dispatch sends "plugin:" names to the built-ins and the rest to the
 * application's command handler. That handler may answer from any thread: AnswerFromAnyThread
 * posts the answer back to the main thread. A PendingReply destroyed unanswered answers with an
 * error, so the page hears back either way.
 */
#include "shell/bridge.h"

#include "shell/application_impl.h"
#include "shell/main_thread.h"

namespace pelto::shell {
namespace {

// A call's answer as the application's handler gives it, from any thread: it is taken to the main thread, where
// the page gets the first one. The call ends there too, unanswered should the handler drop it.
class AnswerFromAnyThread {
 public:
  explicit AnswerFromAnyThread(Reply reply) : pending_(std::move(reply)) {}
  AnswerFromAnyThread(const AnswerFromAnyThread&) = delete;
  AnswerFromAnyThread& operator=(const AnswerFromAnyThread&) = delete;
  // The last reference is moved into an empty task so the PendingReply is released on the main
  // thread, answering there if nothing did.
  ~AnswerFromAnyThread() { post_to_main_thread([pending = std::move(pending_)] {}); }

  void give(CommandAnswer answer) const {
    // Each give posts its own task holding a share of the reply; the first to run answers and
    // PendingReply drops the rest.
    post_to_main_thread([pending = pending_, answer = std::move(answer)] { pending->answer(answer); });
  }

 private:
  std::shared_ptr<PendingReply> pending_;
};

}  // namespace

PendingReply::PendingReply(std::string command, std::unique_ptr<PageReply> reply)
    : command_(std::move(command)), reply_(std::move(reply)) {}

PendingReply::~PendingReply() {
  // e.g. a handler for save that never answers yields "command save gave no answer".
  if (!answered_) answer(fail("command " + command_ + " gave no answer"));
}

void PendingReply::answer(const Result<nlohmann::json>& result) {
  if (answered_) return;
  answered_ = true;
  reply_->answer(answer_text(result));
}

void Application::Impl::Hosted::page_call(std::optional<std::string> command, std::string arguments,
                                          std::unique_ptr<PageReply> raw_reply) {
  // A missing command becomes an empty name, so the reply is still made and can answer.
  auto reply = std::make_unique<PendingReply>(command.value_or(""), std::move(raw_reply));
  if (!command) {
    reply->answer(fail("a host call is an object {cmd, args} with a command name"));
    return;
  }
  app->dispatch(*window, Arguments::parse(*command, arguments), std::move(reply));
}

void Application::Impl::dispatch(Window& window, Arguments call, Reply reply) {
  const std::string command = call.command();
  if (command.starts_with("plugin:")) {
    // A "plugin:" name that no built-in takes is answered as not found, like an unknown command.
    if (!dispatch_builtin(window, call, reply)) reply->answer(fail(command_not_found(command)));
    return;
  }
  if (!commands) {
    reply->answer(fail(command_not_found(command)));
    return;
  }
  // Shared, so every copy of the callback the handler keeps points at one wrapper; the reply is
  // released when the last copy goes.
  auto answer = std::make_shared<const AnswerFromAnyThread>(std::move(reply));
  try {
    commands(std::move(call), [answer](CommandAnswer result) { answer->give(std::move(result)); });
  } catch (const std::exception& e) {
    // A throwing handler is answered with the failure; should it have answered before throwing,
    // that earlier answer wins.
    answer->give(fail("command " + command + " failed: " + e.what()));
  } catch (...) {
    answer->give(fail("command " + command + " failed"));
  }
}

}  // namespace pelto::shell
