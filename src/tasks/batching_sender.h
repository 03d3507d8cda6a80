#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sync/shutdown.h"
#include "sync/timed_cache.h"
#include "tasks/forwarding_task.h"
#include "tasks/set_end.h"

namespace pelto::tasks {

// The cycle of both inventory senders; the usage sender's is its task's own.
inline constexpr std::chrono::milliseconds INVENTORY_SEND_LOOP_INTERVAL{1000};
inline constexpr std::chrono::seconds FLUSH_INTERVAL{10};
inline constexpr std::size_t MAX_BUFFERED_EVENTS = 1024;

// The pace of a batching sender; tests shorten the intervals and move the clock.
struct SenderTimings {
  std::chrono::milliseconds cycle;
  std::chrono::milliseconds flush_interval = FLUSH_INTERVAL;
  sync::SteadyClock clock = sync::system_steady_clock();
};

// A sender's queue: first in, first out, behind a lock that is held only to copy in or out.
template <class Item>
class EventQueue {
 public:
  // Past MAX_BUFFERED_EVENTS the oldest item makes room, so the queue holds at most one item more.
  void push(Item item) {
    std::size_t length = 0;
    {
      std::lock_guard lock(mutex_);
      length = items_.size();
    }
    if (length > MAX_BUFFERED_EVENTS) {
      std::lock_guard lock(mutex_);
      items_.pop_front();
    }
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

  std::vector<Item> snapshot() const {
    std::lock_guard lock(mutex_);
    return std::vector<Item>(items_.begin(), items_.end());
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  void clear() {
    for (;;) {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return;
      items_.pop_front();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Item> items_;
};

// Sends one non-empty batch; true when the backend took it. Logs its own failures.
template <class Item>
using FlushBatch = std::function<bool(const std::vector<Item>& batch)>;

// Sends the batch of a stopping set, every call of it over by the deadline; true when the backend took it.
template <class Item>
using LastFlushBatch =
    std::function<bool(const std::vector<Item>& batch, std::chrono::steady_clock::time_point deadline)>;

// What a sender does when the stop of its set asks for a last flush; without `end` every stop drops the queue.
template <class Item>
struct LastSend {
  std::shared_ptr<SetEnd> end;
  Pipeline pipeline = Pipeline::Usage;
  LastFlushBatch<Item> flush;  // with the configuration the set was started with
  // Takes what is handed over until the forwarding task ends (the usage pipeline, whose observer sends the
  // session that the stop ended before it ends); otherwise only what the hand-over channel holds.
  bool until_forwarding_ends = false;
};

// The batching sender: one item per cycle into its queue, a copy of the whole queue to `flush` whenever
// the flush interval has passed since the last attempt, the queue emptied only when `flush` succeeds.
// Ends at the first cycle that finds a value on `shutdown`: after one last flush of everything it holds and
// is handed when the set's end asks for it, else dropping it.
template <class Item>
void run_batching_sender(typename HandOver<Item>::Receiver events, sync::ShutdownReceiver shutdown,
                         const FlushBatch<Item>& flush, const SenderTimings& timings,
                         const LastSend<Item>& last = {}) {
  EventQueue<Item> queue;
  const auto tell_holding = [&] {
    if (last.end) last.end->holding(last.pipeline, queue.size());
  };
  auto last_flush = timings.clock();
  for (;;) {
    std::this_thread::sleep_for(timings.cycle);
    if (sync::should_stop(shutdown)) {
      const auto order = last.end ? last.end->last_flush() : std::nullopt;
      if (!order) return;
      // A producer that does not end in time leaves the sends the second half of what is left.
      const auto now = std::chrono::steady_clock::now();
      const auto taken_by = now + std::max(order->deadline - now, std::chrono::steady_clock::duration::zero()) / 2;
      for (;;) {
        auto item = last.until_forwarding_ends ? events.recv_until(taken_by) : events.try_recv();
        if (!item) break;
        queue.push(std::move(*item));
      }
      tell_holding();
      const auto batch = queue.snapshot();
      const bool sent = batch.empty() || last.flush(batch, order->deadline);
      last.end->flushed(last.pipeline, sent ? 0 : batch.size());
      return;
    }
    // A closed hand-over channel only means that nothing more comes; the queue is still sent.
    if (auto item = events.try_recv()) {
      queue.push(std::move(*item));
      tell_holding();
    }
    if (timings.clock() - last_flush < timings.flush_interval) continue;
    const auto batch = queue.snapshot();
    if (!batch.empty() && flush(batch)) {
      queue.clear();
      tell_holding();
    }
    last_flush = timings.clock();
  }
}

}  // namespace pelto::tasks
