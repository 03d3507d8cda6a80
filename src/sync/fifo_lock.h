#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace pelto::sync {

// A mutex that hands itself to waiters in the order they asked for it; may be held across blocking calls.
class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A value reached only through a FifoMutex.
template <class T>
class FifoLocked {
 public:
  // Access to the value for as long as it lives.
  class Guard {
   public:
    explicit Guard(FifoLocked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<FifoMutex> lock_;
    T* value_;
  };

  explicit FifoLocked(T value = T()) : value_(std::move(value)) {}
  FifoLocked(const FifoLocked&) = delete;
  FifoLocked& operator=(const FifoLocked&) = delete;

  // Waits behind every earlier caller.
  Guard lock() { return Guard(*this); }

 private:
  FifoMutex mutex_;
  T value_;
};

}  // namespace pelto::sync
