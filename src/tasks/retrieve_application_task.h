#pragma once

#include <chrono>
#include <memory>

#include "base/paths.h"
#include "services/application_service.h"
#include "services/settings.h"
#include "sync/channel.h"
#include "sync/shutdown.h"
#include "tasks/batching_sender.h"

namespace pelto::tasks {

inline constexpr std::chrono::seconds APPLICATION_SCAN_INTERVAL{86'400};

using ApplicationChannel = sync::UnboundedChannel<services::application_service::Application>;
using ApplicationHandOver = HandOver<services::application_service::Application>;

// The installed-applications collector.
class RetrieveApplicationTask {
 public:
  // Starts the detached collector thread and returns at once. The thread lists the applications at once
  // and again after every sleep of `scan_interval`, sending every record of a listing; it looks at
  // `shutdown` only before a listing and then ends, which closes the channel.
  static ApplicationChannel::Receiver run(sync::ShutdownReceiver shutdown,
                                          services::ApplicationService service = services::ApplicationService(),
                                          std::chrono::milliseconds scan_interval = APPLICATION_SCAN_INTERVAL);

  // The forwarding task: starts the collector and hands its records over until the collector ends.
  static void run_task(sync::ShutdownReceiver shutdown, ApplicationHandOver::Sender events,
                       services::ApplicationService service = services::ApplicationService());

  // The installed-applications sender; reads the configuration under `paths` at every flush. With `end`, a
  // stop that asks for a last flush sends what it holds with the set's configuration first.
  static void send_task(PeltoSettings settings, ApplicationHandOver::Receiver events, sync::ShutdownReceiver shutdown,
                        Paths paths, SenderTimings timings = {INVENTORY_SEND_LOOP_INTERVAL},
                        std::shared_ptr<SetEnd> end = {});
};

}  // namespace pelto::tasks
