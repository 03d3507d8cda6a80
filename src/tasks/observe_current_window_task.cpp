#include "tasks/observe_current_window_task.h"

#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "debug_text.h"
#include "logging.h"

namespace pelto::tasks {
namespace {

constexpr const char* TARGET = "pelto::tasks::observe_current_window_task";

class Observer {
 public:
  Observer(ApplicationSessionChannel::Sender sessions, sync::ShutdownReceiver shutdown, ObserverOptions options)
      : sessions_(std::move(sessions)), shutdown_(std::move(shutdown)), options_(std::move(options)) {}

  void run() {
    log::info(TARGET, "Listening for active window changes.");
    last_window_.reset();
    session_start_ = options_.now();
    while (poll()) std::this_thread::sleep_for(options_.poll_interval);
  }

 private:
  // False when the thread is to end.
  bool poll() {
    if (sync::should_stop(shutdown_)) return false;
    auto window = services::WindowService::get_window(*options_.reader);
    if (!window) {
      log::debug(TARGET, "Failed to get current window.");
      return true;
    }
    if (!last_window_ || equal_ignoring_ascii_case(window->app_name, last_window_->app_name)) {
      last_window_ = std::move(window);
      return true;
    }
    log::debug(TARGET, "Window change detection - Current active window has changed: {}", window->debug_text());
    if (const auto application_id = options_.lookup(*last_window_)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(options_.now() - session_start_);
      auto sent = sessions_.send(ApplicationSession{*application_id, *last_window_, elapsed.count()});
      if (!sent) {
        std::cerr << "Failed to send current window to Sender from ObserveCurrentWindowTask: SendError { .. }"
                  << std::endl;
        return false;
      }
    }
    session_start_ = options_.now();
    last_window_ = std::move(window);
    return true;
  }

  // Declared first so that it is released last: the channel closes only once the thread let go of all else.
  ApplicationSessionChannel::Sender sessions_;
  sync::ShutdownReceiver shutdown_;
  ObserverOptions options_;
  std::optional<services::CurrentWindow> last_window_;
  std::chrono::steady_clock::time_point session_start_;
};

}  // namespace

std::string ApplicationSession::debug_text() const {
  return DebugText("ApplicationSession")
      .text("application_id", application_id)
      .raw("current_window", current_window.debug_text())
      .integer("session_duration", session_duration)
      .str();
}

Result<ApplicationSessionWrapper> ObserveCurrentWindowTask::run(sync::ShutdownReceiver shutdown,
                                                                ObserverOptions options) {
  auto [sender, receiver] = ApplicationSessionChannel::create();
  try {
    std::thread([observer = Observer(std::move(sender), std::move(shutdown), std::move(options))]() mutable {
      try {
        observer.run();
      } catch (const std::exception& e) {
        log::error(TARGET, "Window observer ended by an error: {}", quote_text(e.what()));
      } catch (...) {
        log::error(TARGET, "Window observer ended by an unknown error.");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("failed to spawn thread: ") + e.what());
  }
  return ApplicationSessionWrapper{std::move(receiver)};
}

}  // namespace pelto::tasks
