#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "services/configuration_service.h"

namespace pelto::tasks {

// How long the last sends of a stopping set may take, from the stop on; the agent's whole end fits in it.
inline constexpr std::chrono::seconds LAST_FLUSH_TIME_LIMIT{5};

inline constexpr const char* ITEMS_LOST = "Lost {} collected items that could not be sent before the end.";

// The three pipelines of a set, by their senders.
enum class Pipeline : std::size_t { Usage, Workstation, Applications };
inline constexpr std::size_t PIPELINE_COUNT = 3;

// What a stop asks of the tasks before they end: the observer ends its open session at `at` and the senders
// send what they hold once, every call of it over by `deadline`.
struct LastFlush {
  std::chrono::steady_clock::time_point at;
  std::chrono::steady_clock::time_point deadline;
};

// One set of collection tasks and whoever stops it share this: the configuration the set was started with,
// whether its stop asks for a last flush (told before the stop value is sent), and what its senders could
// not send then. A stop without a last flush drops what the tasks hold.
class SetEnd {
 public:
  explicit SetEnd(services::Configuration configuration) : configuration_(std::move(configuration)) {}
  SetEnd(const SetEnd&) = delete;
  SetEnd& operator=(const SetEnd&) = delete;

  const services::Configuration& configuration() const { return configuration_; }

  // The sender of that pipeline runs and will report its last flush.
  void expect(Pipeline pipeline);

  // Called before the stop value is sent.
  void order_last_flush(LastFlush flush);
  // Nothing: the stop drops what the tasks hold.
  std::optional<LastFlush> last_flush() const;

  // How many items the sender holds now; what an end that cannot wait for it counts as lost.
  void holding(Pipeline pipeline, std::size_t items);
  // The sender's last flush is over; `lost` items could not be sent.
  void flushed(Pipeline pipeline, std::size_t lost);

  // Waits until every expected sender has flushed or the deadline has passed, and gives how many items are
  // lost, a sender that has not flushed by then losing all it holds. The loss is logged once, at Warn, by
  // this or by the last sender's report, whichever comes first.
  std::size_t wait(std::chrono::steady_clock::time_point deadline);

 private:
  struct Sender {
    bool expected = false;
    bool flushed = false;
    std::size_t held = 0;
    std::size_t lost = 0;
  };

  bool all_flushed() const;
  // Under the lock: what is lost, told at Warn the first time.
  std::size_t conclude();

  const services::Configuration configuration_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<LastFlush> last_flush_;
  std::array<Sender, PIPELINE_COUNT> senders_{};
  std::optional<std::size_t> concluded_;
};

}  // namespace pelto::tasks
