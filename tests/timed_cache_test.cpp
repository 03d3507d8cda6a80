#include "sync/timed_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace pelto::sync {
namespace {

using namespace std::chrono_literals;

class TimedCacheTest : public ::testing::Test {
 protected:
  testing::ManualClock clock;
  TimedCache<std::string, std::vector<std::string>> cache{900s, clock.clock()};
};

TEST_F(TimedCacheTest, EntryIsFreshUntilTheLifespanInWholeSecondsHasPassed) {
  struct Case {
    std::chrono::nanoseconds age;
    bool fresh;
  };
  const Case cases[] = {
      {0s, true},
      {899s, true},
      {900s - 1ns, true},  // 899.999... s is still 899 whole seconds
      {900s, false},
      {901s, false},
  };
  for (const auto& c : cases) {
    cache.set("team", {"a"});
    clock.advance(c.age);
    const auto entry = cache.get_with_expiry("team");
    ASSERT_TRUE(entry.has_value()) << c.age.count();
    EXPECT_EQ(entry->fresh, c.fresh) << c.age.count();
    EXPECT_EQ(entry->value, std::vector<std::string>{"a"});
  }
}

TEST_F(TimedCacheTest, ReadingAFreshEntryDoesNotRenewIt) {
  cache.set("team", {"a"});
  clock.advance(899s);
  ASSERT_TRUE(cache.get_with_expiry("team")->fresh);
  clock.advance(1s);
  EXPECT_FALSE(cache.get_with_expiry("team")->fresh);
}

TEST_F(TimedCacheTest, ExpiredEntryIsHandedBackOnceAndRemoved) {
  cache.set("team", {"a", "b"});
  clock.advance(900s);
  const auto expired = cache.get_with_expiry("team");
  ASSERT_TRUE(expired.has_value());
  EXPECT_FALSE(expired->fresh);
  EXPECT_EQ(expired->value, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(cache.get_with_expiry("team").has_value());
}

TEST_F(TimedCacheTest, StoringReplacesTheValueAndRestampsIt) {
  cache.set("team", {"old"});
  clock.advance(899s);
  cache.set("team", {"new"});
  clock.advance(899s);
  const auto entry = cache.get_with_expiry("team");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->fresh);
  EXPECT_EQ(entry->value, std::vector<std::string>{"new"});
}

TEST_F(TimedCacheTest, KeysHaveEntriesOfTheirOwn) {
  cache.set("red", {"r"});
  clock.advance(500s);
  cache.set("blue", {"b"});
  clock.advance(400s);
  EXPECT_FALSE(cache.get_with_expiry("red")->fresh);
  EXPECT_TRUE(cache.get_with_expiry("blue")->fresh);
  EXPECT_FALSE(cache.get_with_expiry("green").has_value());
}

TEST_F(TimedCacheTest, ReplacedClockTakesEffectForStoredEntries) {
  cache.set("team", {"a"});
  testing::ManualClock later;
  later.advance(1000s);
  cache.set_clock(later.clock());
  EXPECT_FALSE(cache.get_with_expiry("team")->fresh);
}

TEST(TimedCacheConcurrency, ConcurrentReadersAndWritersSeeWholeValues) {
  testing::ManualClock clock;
  TimedCache<int, std::string> cache{10s, clock.clock()};
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 2000;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const int key = i % 16;
        cache.set(key, std::string(64, static_cast<char>('a' + t)));
        if (i % 7 == 0) clock.advance(3s);
        if (auto entry = cache.get_with_expiry(key)) {
          if (entry->value.size() != 64 || entry->value.find_first_not_of(entry->value[0]) != std::string::npos) {
            ++torn;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace pelto::sync
