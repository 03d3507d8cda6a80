#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <tl/expected.hpp>

#include "sync/channel.h"

namespace pelto::sync {

// Why a broadcast try_recv gave no value. Lagged: values this receiver had not taken were overwritten;
// the next try_recv gives the oldest value still held.
enum class BroadcastTryRecvError { Empty, Lagged, Closed };

// A multi-receiver channel that keeps the last `capacity` values; every receiver sees each value once.
template <class T>
class Broadcast {
  struct Core {
    explicit Core(std::size_t max_values) : capacity(max_values) {}

    std::mutex mutex;
    std::deque<T> values;
    std::uint64_t first_position = 0;
    const std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 0;

    std::uint64_t end_position() const { return first_position + values.size(); }
  };

 public:
  class Receiver;

  // Sending end; copies share the channel, which closes when the last copy goes.
  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) {
      if (!core_) return;
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      release();
      core_ = std::move(other.core_);
      return *this;
    }
    ~Sender() { release(); }

    // Fails, giving the value back, when no receiver is left. Never waits.
    [[nodiscard]] tl::expected<void, SendError<T>> send(T value) {
      std::lock_guard lock(core_->mutex);
      if (core_->receivers == 0) return tl::make_unexpected(SendError<T>{std::move(value)});
      core_->values.push_back(std::move(value));
      if (core_->values.size() > core_->capacity) {
        core_->values.pop_front();
        ++core_->first_position;
      }
      return {};
    }

    // A new receiver that sees the values sent from now on.
    [[nodiscard]] Receiver subscribe() const { return Receiver(core_); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    void release() {
      if (!core_) return;
      {
        std::lock_guard lock(core_->mutex);
        --core_->senders;
      }
      core_.reset();
    }

    std::shared_ptr<Core> core_;
  };

  // Receiving end with a position of its own.
  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
        next_ = other.next_;
      }
      return *this;
    }
    ~Receiver() { release(); }

    // Never waits. After the last sender is gone the values sent before still come, then Closed.
    [[nodiscard]] tl::expected<T, BroadcastTryRecvError> try_recv() {
      std::lock_guard lock(core_->mutex);
      if (next_ < core_->first_position) {
        next_ = core_->first_position;
        return tl::make_unexpected(BroadcastTryRecvError::Lagged);
      }
      if (next_ < core_->end_position()) {
        return core_->values[static_cast<std::size_t>(next_++ - core_->first_position)];
      }
      return tl::make_unexpected(core_->senders == 0 ? BroadcastTryRecvError::Closed : BroadcastTryRecvError::Empty);
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
      std::lock_guard lock(core_->mutex);
      ++core_->receivers;
      next_ = core_->end_position();
    }

    void release() {
      if (!core_) return;
      {
        std::lock_guard lock(core_->mutex);
        --core_->receivers;
      }
      core_.reset();
    }

    std::shared_ptr<Core> core_;
    std::uint64_t next_ = 0;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto core = std::make_shared<Core>(detail::checked_capacity(capacity));
    Receiver receiver(core);
    return {Sender(std::move(core)), std::move(receiver)};
  }
};

}  // namespace pelto::sync
