#include "tasks/observe_current_window_task.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backends/corvane.h"
#include "base/ascii_case.h"
#include "base/debug_text.h"
#include "base/logging.h"
#include "services/configuration_service.h"
#include "tasks/report_sender.h"

namespace pelto::tasks {
namespace {

constexpr const char* TARGET = "pelto::tasks::observe_current_window_task";

const ForwardingLines LINES{TARGET, "Failed to receive events from current window ", logging::Level::Info,
                            "Stopping Current Window Service."};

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
    if (sync::should_stop(shutdown_)) {
      end_at_stop();
      return false;
    }
    if (options_.presence && options_.presence->away()) return nothing_in_front();
    auto window = services::WindowService::get_window(*options_.reader);
    if (!window) {
      if (options_.reader->found_nothing_in_front()) return nothing_in_front();
      log::debug(TARGET, "Failed to get current window.");
      return true;
    }
    if (!last_window_) {
      // After a stretch with nothing in front, the application that comes starts a session of its own.
      if (nothing_in_front_) session_start_ = options_.now();
      nothing_in_front_ = false;
      last_window_ = std::move(window);
      return true;
    }
    if (equal_ignoring_ascii_case(window->app_name, last_window_->app_name)) {
      last_window_ = std::move(window);
      return true;
    }
    log::debug(TARGET, "Window change detection - Current active window has changed: {}", window->debug_text());
    if (!end_session(options_.lookup, std::nullopt)) return false;
    session_start_ = options_.now();
    last_window_ = std::move(window);
    return true;
  }

  // Ends the open session as a change to another application would.
  bool nothing_in_front() {
    nothing_in_front_ = true;
    if (!last_window_) return true;
    log::debug(TARGET, "Window change detection - Nothing is in front.");
    const bool sent = end_session(options_.lookup, std::nullopt);
    last_window_.reset();
    return sent;
  }

  // A stop that asks for a last flush ends the open session at the stop's moment.
  void end_at_stop() {
    const auto order = options_.end ? options_.end->last_flush() : std::nullopt;
    if (!order || !last_window_) return;
    (void)end_session(options_.last_lookup ? options_.last_lookup : options_.lookup, order->at);
  }

  // Sends the session of `last_window_` when it is monitored, up to `until` or, by default, to the end of the
  // lookup; false when the channel is gone, which ends the thread.
  bool end_session(const ApplicationIdLookup& lookup, std::optional<std::chrono::steady_clock::time_point> until) {
    const auto application_id = lookup(*last_window_);
    if (!application_id) return true;
    const auto end = until.value_or(options_.now());
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - session_start_).count();
    auto sent = sessions_.send(ApplicationSession{*application_id, *last_window_, std::max<std::int64_t>(0, elapsed)});
    if (!sent) {
      std::cerr << "Failed to send current window to Sender from ObserveCurrentWindowTask: SendError { .. }"
                << std::endl;
      return false;
    }
    return true;
  }

  // Declared first so that it is released last: the channel closes only once the thread let go of all else.
  ApplicationSessionChannel::Sender sessions_;
  sync::ShutdownReceiver shutdown_;
  ObserverOptions options_;
  std::optional<CurrentWindow> last_window_;
  std::chrono::steady_clock::time_point session_start_;
  bool nothing_in_front_ = false;
};

}  // namespace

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

ReportSources ReportSources::of_machine(Paths paths) {
  return ReportSources{std::move(paths), services::platform_identity_readers(), backends::corvane::local_weekday};
}

void ObserveCurrentWindowTask::run_task(sync::ShutdownReceiver shutdown, ApplicationSessionHandOver::Sender events,
                                        ObserverOptions options) {
  log::info(TARGET, "Current Window Service task starting.");
  auto observer = run(std::move(shutdown), std::move(options));
  if (!observer) {
    log::error(TARGET, "Failed to start the window observer. {}", quote_text(observer.error()));
    return;
  }
  forward_events<ApplicationSession>(std::move(observer->receiver), std::move(events), LINES);
}

void ObserveCurrentWindowTask::send_task(PeltoSettings settings, ApplicationSessionHandOver::Receiver events,
                                         sync::ShutdownReceiver shutdown, ReportSources sources, SenderTimings timings,
                                         std::shared_ptr<SetEnd> end) {
  const services::ConfigurationService store(sources.paths);
  const services::SystemService system_service(sources.paths, sources.identity);
  const auto send = [&](const services::Configuration& configuration, const std::vector<ApplicationSession>& batch) {
    const auto system = system_service.get_system_infos();
    if (!configuration.structure || !configuration.team) {
      log_send_failure(TARGET, backends::corvane::NO_STRUCTURE_OR_TEAM);
      return false;
    }
    const auto user_realname = sources.identity.user_facts->full_name();
    return report(TARGET, configuration.api_key, settings, false,
                  [&](const backends::corvane::CorvaneClient& client) {
                    return client.add_desktop_application_usage(settings, system, *configuration.structure,
                                                                *configuration.team, batch, user_realname,
                                                                sources.today);
                  });
  };
  const auto flush = flush_reading_configuration<ApplicationSession>(TARGET, store, send);
  run_batching_sender<ApplicationSession>(std::move(events), std::move(shutdown), flush, timings,
                                          last_send<ApplicationSession>(std::move(end), Pipeline::Usage, true, send));
}

}  // namespace pelto::tasks
