#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ascii_case.h"
#include "result.h"
#include "services/platform.h"
#include "services/window_service.h"
#include "sync/channel.h"
#include "sync/shutdown.h"

namespace pelto::tasks {

inline constexpr std::chrono::milliseconds WINDOW_POLL_INTERVAL{1000};

// One finished stay of a monitored application in front.
struct ApplicationSession {
  std::string application_id;
  services::CurrentWindow current_window;  // the last sample that still showed the application
  std::int64_t session_duration = 0;       // whole seconds

  bool operator==(const ApplicationSession&) const = default;
  std::string debug_text() const;
};

using ApplicationSessionChannel = sync::UnboundedChannel<ApplicationSession>;

// The receiving end of the observer thread's sessions; releasing it closes the channel for the thread.
struct ApplicationSessionWrapper {
  ApplicationSessionChannel::Receiver receiver;
};

// The id of the monitored application that the window shows, or nothing. Blocks; never fails.
using ApplicationIdLookup = std::function<std::optional<std::string>(const services::CurrentWindow& window)>;

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What the observer thread reads through. Both `reader` and `lookup` are required; tests shorten the
// interval and replace the session clock.
struct ObserverOptions {
  std::unique_ptr<services::FrontWindowReader> reader;
  ApplicationIdLookup lookup;
  std::chrono::milliseconds poll_interval = WINDOW_POLL_INTERVAL;
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
};

// The front-application observer: turns application switches into usage sessions.
class ObserveCurrentWindowTask {
 public:
  // Starts the detached observer thread, which ends at the first poll that finds a value on `shutdown`.
  // Fails with "failed to spawn thread" and the system error when no thread can be started.
  [[nodiscard]] static Result<ApplicationSessionWrapper> run(sync::ShutdownReceiver shutdown, ObserverOptions options);
};

}  // namespace pelto::tasks
