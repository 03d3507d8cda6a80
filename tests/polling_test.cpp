/*
 * Tests poll_until, which checks a condition at once and then after each wait of at most one
 * interval until the deadline. It also tests pump_until and pump_for, which turn the default GLib
 * main context as well. The first test swaps in a sleeper that records each requested wait, so
 * waits and check times can be measured against the timeout. The second test uses a GLib timeout
 * source to show which helpers dispatch pending events.
 */
#include "support/polling.h"

#include <glib.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/main_loop.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PollUntil, ChecksAtOnceThenEveryIntervalAndOnceMoreAtTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds interval;
    std::optional<std::chrono::milliseconds> true_from;  // since the call; never when empty
    bool holds;
  };
  // In the third row the checks come at 0, 200 and 300 ms. The last wait is cut to the 100 ms that
  // are left, and the check at 300 ms is past 280, so the call holds.
  const Case cases[] = {
      {"true at once", 10s, 1s, 0ms, true},
      {"never true", 200ms, 50ms, std::nullopt, false},
      // After the wait of 200 ms only 100 ms are left: a poll that slept a whole interval again would
      // check only past the deadline.
      {"true after the last whole interval, before the deadline", 300ms, 200ms, 280ms, true},
      {"no time at all", 0ms, 50ms, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Clock::time_point> checks;
    std::vector<Clock::duration> waits;
    const auto start = Clock::now();
    const bool held = poll_until(
        [&] {
          checks.push_back(Clock::now());
          // The condition turns true once the time since start reaches true_from; when true_from
          // is empty it stays false for the whole call.
          return c.true_from && checks.back() - start >= *c.true_from;
        },
        c.timeout, c.interval,
        [&](Clock::duration wait) {
          // Each wait is recorded before the real sleep, so the checks below see exactly what
          // poll_until asked for.
          waits.push_back(wait);
          std::this_thread::sleep_for(wait);
        });
    EXPECT_EQ(held, c.holds);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(waits.size(), checks.size() - 1) << "one wait between two checks";
    Clock::duration waited{};
    for (const auto wait : waits) {
      EXPECT_GT(wait, Clock::duration::zero());
      EXPECT_LE(wait, c.interval);
      waited += wait;
    }
    EXPECT_LE(waited, c.timeout) << "no wait goes past the deadline";
    // An empty true_from compares unequal to 0ms, so only the true-at-once and zero-timeout rows
    // must make a single check with no wait.
    if (c.true_from == 0ms || c.timeout == 0ms) {
      EXPECT_EQ(checks.size(), 1u);
    }
    if (!c.holds) {
      EXPECT_GE(checks.back() - start, c.timeout) << "the last check comes at the deadline";
    }
  }
}

// Sets `fired` from a source of the default main context, 30 ms from now.
void fire_soon(bool& fired) {
  // Reset first, because an earlier call in the same test may have left it true.
  fired = false;
  g_timeout_add(
      30,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        // One shot: the source is dropped after its first run, so the pointer to fired is used
        // once.
        return G_SOURCE_REMOVE;
      },
      &fired);
}

TEST(PumpUntil, TurnsTheDefaultMainContextBetweenItsChecks) {
  bool fired = false;
  fire_soon(fired);
  EXPECT_TRUE(pump_until([&] { return fired; }, 10s, 50ms));

  fire_soon(fired);
  // The 30 ms timeout is due long before 100 ms, yet fired stays false because nothing dispatches
  // the context; pump_for then lets the source run.
  EXPECT_FALSE(poll_until([&] { return fired; }, 100ms, 10ms)) << "a plain poll leaves the main context alone";
  pump_for(200ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace pelto::testing
