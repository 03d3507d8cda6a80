#include "tasks/set_end.h"

#include <algorithm>

#include "base/logging.h"

namespace pelto::tasks {
namespace {

constexpr const char* TARGET = "pelto::tasks::set_end";

std::size_t index(Pipeline pipeline) { return static_cast<std::size_t>(pipeline); }

}  // namespace

void SetEnd::expect(Pipeline pipeline) {
  std::lock_guard lock(mutex_);
  senders_[index(pipeline)].expected = true;
}

void SetEnd::order_last_flush(LastFlush flush) {
  std::lock_guard lock(mutex_);
  last_flush_ = flush;
}

std::optional<LastFlush> SetEnd::last_flush() const {
  std::lock_guard lock(mutex_);
  return last_flush_;
}

void SetEnd::holding(Pipeline pipeline, std::size_t items) {
  std::lock_guard lock(mutex_);
  senders_[index(pipeline)].held = items;
}

void SetEnd::flushed(Pipeline pipeline, std::size_t lost) {
  {
    std::lock_guard lock(mutex_);
    auto& sender = senders_[index(pipeline)];
    sender.flushed = true;
    sender.lost = lost;
    if (all_flushed()) conclude();
  }
  changed_.notify_all();
}

std::size_t SetEnd::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return concluded_.has_value(); });
  return conclude();
}

bool SetEnd::all_flushed() const {
  return std::all_of(senders_.begin(), senders_.end(),
                     [](const Sender& sender) { return !sender.expected || sender.flushed; });
}

std::size_t SetEnd::conclude() {
  if (concluded_) return *concluded_;
  std::size_t lost = 0;
  for (const auto& sender : senders_) {
    if (sender.expected) lost += sender.flushed ? sender.lost : sender.held;
  }
  // Written before the lock goes: a waiter that ends the process then has the line in the log.
  if (lost > 0) log::warn(TARGET, ITEMS_LOST, lost);
  concluded_ = lost;
  return lost;
}

}  // namespace pelto::tasks
