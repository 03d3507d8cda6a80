#pragma once

#include <chrono>

#include "services/application_service.h"
#include "sync/channel.h"
#include "sync/shutdown.h"

namespace pelto::tasks {

inline constexpr std::chrono::seconds APPLICATION_SCAN_INTERVAL{86'400};

using ApplicationChannel = sync::UnboundedChannel<services::application_service::Application>;

// The installed-applications collector.
class RetrieveApplicationTask {
 public:
  // Starts the detached collector thread and returns at once. The thread lists the applications at once
  // and again after every sleep of `scan_interval`, sending every record of a listing; it looks at
  // `shutdown` only before a listing and then ends, which closes the channel.
  static ApplicationChannel::Receiver run(sync::ShutdownReceiver shutdown,
                                          services::ApplicationService service = services::ApplicationService(),
                                          std::chrono::milliseconds scan_interval = APPLICATION_SCAN_INTERVAL);
};

}  // namespace pelto::tasks
