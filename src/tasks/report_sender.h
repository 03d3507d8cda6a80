#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/corvane.h"
#include "base/paths.h"
#include "base/result.h"
#include "services/configuration_service.h"
#include "services/settings.h"
#include "sync/shutdown.h"
#include "tasks/batching_sender.h"
#include "tasks/monitored_application_service.h"
#include "tasks/set_end.h"

namespace pelto::tasks {

inline constexpr const char* FAILED_TO_SEND_EVENTS = "Failed to send events to Corvane. ";

void log_send_failure(std::string_view target, std::string_view error);

// One report call on a client of its own. Without a connection the client has logged it and nothing more
// is said; a failed call is logged, after one more authentication where the pipeline asks for it.
bool report(std::string_view target, const std::string& api_key, const PeltoSettings& settings,
            bool authenticate_after_failure,
            const std::function<Result<void>(const backends::corvane::CorvaneClient& client)>& call);

// A flush with the configuration read afresh; one that cannot be read fails it.
template <class Item, class Send>
FlushBatch<Item> flush_reading_configuration(std::string_view target, const services::ConfigurationService& store,
                                             Send send) {
  return [target, &store, send](const std::vector<Item>& batch) {
    const auto configuration = store.read_configuration();
    if (!configuration) {
      log_send_failure(target, UNABLE_TO_READ_CONFIGURATION);
      return false;
    }
    return send(*configuration, batch);
  };
}

// The last flush of a set's sender: the set's own configuration, every call over by the deadline.
template <class Item, class Send>
LastSend<Item> last_send(std::shared_ptr<SetEnd> end, Pipeline pipeline, bool until_forwarding_ends, Send send) {
  if (end) end->expect(pipeline);
  const SetEnd* set = end.get();
  return LastSend<Item>{std::move(end), pipeline,
                        [set, send](const std::vector<Item>& batch, std::chrono::steady_clock::time_point deadline) {
                          const backends::corvane::CallsEndBy bounded(deadline);
                          return send(set->configuration(), batch);
                        },
                        until_forwarding_ends};
}

// The sender of an inventory pipeline: each flush reads the configuration afresh and makes one call.
template <class Item, class Call>
void run_inventory_sender(std::string_view target, Pipeline pipeline, const PeltoSettings& settings,
                          typename HandOver<Item>::Receiver events, sync::ShutdownReceiver shutdown, const Paths& paths,
                          const SenderTimings& timings, std::shared_ptr<SetEnd> end, Call call) {
  const services::ConfigurationService store(paths);
  const auto send = [&](const services::Configuration& configuration, const std::vector<Item>& batch) {
    return report(target, configuration.api_key, settings, true,
                  [&](const backends::corvane::CorvaneClient& client) { return call(client, configuration, batch); });
  };
  const auto flush = flush_reading_configuration<Item>(target, store, send);
  run_batching_sender<Item>(std::move(events), std::move(shutdown), flush, timings,
                            last_send<Item>(std::move(end), pipeline, false, send));
}

}  // namespace pelto::tasks
