#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <tl/expected.hpp>

namespace pelto::sync {

// A value that could not be sent because its receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
};

// Why try_recv gave no value: nothing yet, or every sender is gone and nothing is left.
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::optional<std::size_t> max_values) : capacity(max_values) {}

  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> values;
  const std::optional<std::size_t> capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

// Sending end; copies share the channel, and the channel closes when the last copy goes.
template <class T, bool Bounded>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    release();
    core_ = std::move(other.core_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // A bounded channel waits here while it is full. Fails, giving the value back, once the receiver is gone.
  [[nodiscard]] tl::expected<void, SendError<T>> send(T value) {
    std::unique_lock lock(core_->mutex);
    if constexpr (Bounded) {
      core_->writable.wait(lock, [&] { return !core_->receiver_alive || core_->values.size() < *core_->capacity; });
    }
    if (!core_->receiver_alive) return tl::make_unexpected(SendError<T>{std::move(value)});
    core_->values.push_back(std::move(value));
    lock.unlock();
    core_->readable.notify_one();
    return {};
  }

  // Values sent and not yet received.
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(core_->mutex);
    return core_->values.size();
  }

 private:
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }

  std::shared_ptr<ChannelCore<T>> core_;
};

// Receiving end, the only one; releasing it makes every later send fail.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ChannelReceiver() { release(); }

  // Never waits.
  [[nodiscard]] tl::expected<T, TryRecvError> try_recv() {
    std::unique_lock lock(core_->mutex);
    if (core_->values.empty()) {
      return tl::make_unexpected(core_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    }
    return take(lock);
  }

  // Waits for the next value; nothing once every sender is gone and every value was taken.
  [[nodiscard]] std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->readable.wait(lock, [&] { return !core_->values.empty() || core_->senders == 0; });
    if (core_->values.empty()) return std::nullopt;
    return take(lock);
  }

  // Waits for the next value until the deadline: Empty when it passed first, Closed once every sender is
  // gone and every value was taken.
  [[nodiscard]] tl::expected<T, TryRecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    core_->readable.wait_until(lock, deadline, [&] { return !core_->values.empty() || core_->senders == 0; });
    if (core_->values.empty()) {
      return tl::make_unexpected(core_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    }
    return take(lock);
  }

 private:
  T take(std::unique_lock<std::mutex>& lock) {
    T value = std::move(core_->values.front());
    core_->values.pop_front();
    lock.unlock();
    core_->writable.notify_one();
    return value;
  }

  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->values);
    }
    core_->writable.notify_all();
    core_.reset();
  }

  std::shared_ptr<ChannelCore<T>> core_;
};

inline std::size_t checked_capacity(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  return capacity;
}

}  // namespace detail

// A channel whose send never waits; one receiver, any number of senders.
template <class T>
class UnboundedChannel {
 public:
  using Sender = detail::ChannelSender<T, false>;
  using Receiver = detail::ChannelReceiver<T>;

  static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<detail::ChannelCore<T>>(std::nullopt);
    return {Sender(core), Receiver(core)};
  }
};

// A channel that holds at most `capacity` undelivered values; a send waits while it is full.
template <class T>
class BoundedChannel {
 public:
  using Sender = detail::ChannelSender<T, true>;
  using Receiver = detail::ChannelReceiver<T>;

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(detail::checked_capacity(capacity));
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace pelto::sync
