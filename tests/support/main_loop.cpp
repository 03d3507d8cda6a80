/*
 * Fills the waits of a poll with turns of the default GLib main context, so sources on the test's
 * thread are dispatched while the condition is checked.
 */
#include "support/main_loop.h"

#include <glib.h>

#include <thread>

#include "support/polling.h"

namespace pelto::testing {
namespace {

constexpr std::chrono::milliseconds NAP{2};

void dispatch_or_nap(std::chrono::steady_clock::duration most) {
  // The iteration does not block. Only when nothing was ready does it sleep, for the smaller of
  // NAP and the time left.
  if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(most);
}

void turn_for(std::chrono::steady_clock::duration span) {
  // A condition that never holds keeps the turns going for the whole span.
  poll_until([] { return false; }, span, NAP, dispatch_or_nap);
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  return poll_until(done, timeout, interval, turn_for);
}

void pump_for(std::chrono::milliseconds duration) { turn_for(duration); }

}  // namespace pelto::testing
