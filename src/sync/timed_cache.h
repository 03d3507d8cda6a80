#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace pelto::sync {

// A clock that never goes backwards; tests hand in one they move by hand.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline SteadyClock system_steady_clock() { return [] { return std::chrono::steady_clock::now(); }; }

// What a lookup found: a copy of a fresh value, or an expired value that the lookup took out of the cache.
template <class V>
struct CacheEntry {
  V value;
  bool fresh = false;
};

// A map whose entries stay fresh for a lifespan of whole seconds after they were stored.
// Thread-safe; the lock is held only while an entry is looked up or stored.
template <class K, class V>
class TimedCache {
 public:
  explicit TimedCache(std::chrono::seconds lifespan, SteadyClock clock = system_steady_clock())
      : lifespan_(lifespan), clock_(std::move(clock)) {}

  // A fresh entry is copied and keeps its time; an expired one is removed and handed back.
  std::optional<CacheEntry<V>> get_with_expiry(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(clock_() - it->second.stored_at);
    if (elapsed < lifespan_) return CacheEntry<V>{it->second.value, true};
    CacheEntry<V> expired{std::move(it->second.value), false};
    entries_.erase(it);
    return expired;
  }

  // Replaces whatever the key holds and stamps the entry with the current time.
  void set(K key, V value) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    entries_.insert_or_assign(std::move(key), Stored{std::move(value), now});
  }

  // Removes the key's entry while it still holds `value`, so that a value stored since by someone else stays.
  void erase_if_holds(const K& key, const V& value) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.value == value) entries_.erase(it);
  }

  void set_clock(SteadyClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
  }

  std::chrono::seconds lifespan() const { return lifespan_; }

 private:
  struct Stored {
    V value;
    std::chrono::steady_clock::time_point stored_at;
  };

  const std::chrono::seconds lifespan_;
  std::mutex mutex_;
  SteadyClock clock_;
  std::map<K, Stored> entries_;
};

}  // namespace pelto::sync
