#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/application_session.h"
#include "base/paths.h"
#include "base/result.h"
#include "services/platform.h"
#include "services/system_service.h"
#include "services/window_service.h"
#include "services/settings.h"
#include "sync/channel.h"
#include "sync/shutdown.h"
#include "tasks/batching_sender.h"
#include "tasks/set_end.h"

namespace pelto::tasks {

inline constexpr std::chrono::milliseconds WINDOW_POLL_INTERVAL{1000};
inline constexpr std::chrono::milliseconds USAGE_SEND_LOOP_INTERVAL{500};

using ApplicationSessionChannel = sync::UnboundedChannel<ApplicationSession>;
using ApplicationSessionHandOver = HandOver<ApplicationSession>;

// The receiving end of the observer thread's sessions; releasing it closes the channel for the thread.
struct ApplicationSessionWrapper {
  ApplicationSessionChannel::Receiver receiver;
};

// The id of the monitored application that the window shows, or nothing. Blocks; never fails.
using ApplicationIdLookup = std::function<std::optional<std::string>(const CurrentWindow& window)>;

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What the observer thread reads through. Both `reader` and `lookup` are required; tests shorten the
// interval and replace the session clock.
struct ObserverOptions {
  std::unique_ptr<services::FrontWindowReader> reader;
  ApplicationIdLookup lookup;
  std::chrono::milliseconds poll_interval = WINDOW_POLL_INTERVAL;
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
  // While it says the user is away, nothing is in front; none: the user is always there.
  std::unique_ptr<services::SessionPresenceReader> presence;
  // The set's end: a stop that asks for a last flush ends the open session at the stop's moment.
  std::shared_ptr<const SetEnd> end;
  // The lookup of that last session, with the configuration the set was started with; `lookup` when empty.
  ApplicationIdLookup last_lookup;
};

// What a usage flush reads besides its batch: the agent's files, the user facts and the local date.
struct ReportSources {
  Paths paths;
  services::IdentityReaders identity;
  std::function<std::chrono::weekday()> today;

  // The machine's own readers and the local calendar.
  static ReportSources of_machine(Paths paths);
};

// The front-application observer: turns application switches into usage sessions.
class ObserveCurrentWindowTask {
 public:
  // Starts the detached observer thread, which ends at the first poll that finds a value on `shutdown`,
  // after sending the session that the stop ends where the set's end asks for a last flush.
  // Fails with "failed to spawn thread" and the system error when no thread can be started.
  [[nodiscard]] static Result<ApplicationSessionWrapper> run(sync::ShutdownReceiver shutdown, ObserverOptions options);

  // The usage forwarding task: starts the observer and hands its sessions over until the observer ends.
  static void run_task(sync::ShutdownReceiver shutdown, ApplicationSessionHandOver::Sender events,
                       ObserverOptions options);

  // The usage sender; ends at the first cycle that finds a stop value. With `end`, a stop that asks for a
  // last flush first takes the sessions handed over until the observer has ended, then sends what it holds
  // with the set's configuration.
  static void send_task(PeltoSettings settings, ApplicationSessionHandOver::Receiver events,
                        sync::ShutdownReceiver shutdown, ReportSources sources,
                        SenderTimings timings = {USAGE_SEND_LOOP_INTERVAL}, std::shared_ptr<SetEnd> end = {});
};

}  // namespace pelto::tasks
