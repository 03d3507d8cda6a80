#include "services/linux/session_lock_watcher.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/stand_in_session.h"

namespace pelto::services::linux {
namespace {

using namespace std::chrono_literals;
using testing::DbusSession;
using testing::StandInLogind;
using testing::StandInScreenSaver;

// A system bus and a session bus of the test's own, each empty until a case puts its stand-in there.
struct Buses {
  DbusSession system;
  DbusSession session;

  std::unique_ptr<SessionLockWatcher> watch() const {
    return SessionLockWatcher::start(system.address(), session.address());
  }
};

// Asks until the watcher says `away`; false when it does not within the time.
bool becomes(SessionLockWatcher& watcher, bool away) {
  // Polls every 5 ms for up to 5 s and returns true as soon as away() gives the wanted answer.
  return testing::poll_until([&] { return watcher.away() == away; }, 5s, 5ms);
}

// Stays at `away` for a while.
bool stays(SessionLockWatcher& watcher, bool away) {
  // poll_until returns true once the answer differs from `away`; negating it means the answer held
  // for the whole 300 ms.
  return !testing::poll_until([&] { return watcher.away() != away; }, 300ms, 5ms);
}

// One source of the desktop's word: its stand-in, put on its bus, and what tells the session locked or not.
struct Source {
  const char* label;
  std::function<std::shared_ptr<void>(const Buses&)> make;
  std::function<void(void*, bool)> say_locked;
};

// GoogleTest calls this to print a parameter, so failures name the source by its label.
void PrintTo(const Source& s, std::ostream* os) { *os << s.label; }

Source logind(const char* label, void (*say)(StandInLogind&, bool)) {
  return {label,
          [](const Buses& b) {
            return std::static_pointer_cast<void>(std::make_shared<StandInLogind>(b.system.address()));
          },
          [say](void* stand_in, bool locked) { say(*static_cast<StandInLogind*>(stand_in), locked); }};
}

Source screen_saver(const char* label, const char* name) {
  return {label,
          [name](const Buses& b) {
            return std::static_pointer_cast<void>(std::make_shared<StandInScreenSaver>(b.session.address(), name));
          },
          [](void* stand_in, bool locked) { static_cast<StandInScreenSaver*>(stand_in)->set_active(locked); }};
}

class EachSource : public ::testing::TestWithParam<Source> {};

TEST_P(EachSource, SaysAwayWhileItSaysLockedOrInactive) {
  Buses buses;
  const auto stand_in = GetParam().make(buses);
  testing::LogCapture log;
  // The log is captured before the watcher starts, so its messages from start-up on are counted.
  auto watcher = buses.watch();
  EXPECT_TRUE(stays(*watcher, false));
  GetParam().say_locked(stand_in.get(), true);
  EXPECT_TRUE(becomes(*watcher, true));
  EXPECT_TRUE(stays(*watcher, true));
  GetParam().say_locked(stand_in.get(), false);
  EXPECT_TRUE(becomes(*watcher, false));
  // Each change of state is logged exactly once, not once per poll or per signal.
  EXPECT_EQ(log.count("INFO pelto::services::linux::session_lock_watcher The session is locked or inactive: "
                      "nothing is in front."),
            1u);
  EXPECT_EQ(log.count("INFO pelto::services::linux::session_lock_watcher The session is unlocked and active again."),
            1u);
}

// The labels double as test names, so they may use only letters, digits and underscores, as
// GoogleTest requires; the logind source is driven three ways (the hint, lock and unlock signals,
// and the active property, where inactive counts as away).
INSTANTIATE_TEST_SUITE_P(
    Sources, EachSource,
    ::testing::Values(logind("logind_LockedHint", [](StandInLogind& l, bool locked) { l.set_locked(locked); }),
                      logind("logind_Lock_and_Unlock",
                             [](StandInLogind& l, bool locked) { locked ? l.lock() : l.unlock(); }),
                      logind("logind_Active", [](StandInLogind& l, bool locked) { l.set_active(!locked); }),
                      screen_saver("freedesktop_ScreenSaver", FREEDESKTOP_SCREEN_SAVER),
                      screen_saver("gnome_ScreenSaver", GNOME_SCREEN_SAVER)),
    [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.label); });

TEST(SessionLockWatcher, ASessionLockedOrInactiveAtTheStartIsAwayAtOnce) {
  // Locked but active, and unlocked but inactive: either one alone is enough to be away.
  for (const auto& [locked, active] : {std::pair{true, true}, std::pair{false, false}}) {
    Buses buses;
    StandInLogind logind(buses.system.address(), locked, active);
    // away() is read at once, with no polling, so the watcher must have read the current state
    // before start returns.
    EXPECT_TRUE(buses.watch()->away()) << "locked " << locked << ", active " << active;
  }
}

TEST(SessionLockWatcher, AScreenSaverActiveAtTheStartIsAwayAtOnce) {
  Buses buses;
  StandInScreenSaver saver(buses.session.address(), GNOME_SCREEN_SAVER, true);
  EXPECT_TRUE(buses.watch()->away());
}

TEST(SessionLockWatcher, WithoutAnyOfThemTheUserIsNeverAway) {
  Buses buses;
  auto watcher = buses.watch();
  EXPECT_TRUE(stays(*watcher, false));
  // Even with neither bus reachable, start still returns a watcher, and it says not away.
  auto unreachable = SessionLockWatcher::start("unix:path=/nonexistent/system_bus", "unix:path=/nonexistent/bus");
  EXPECT_FALSE(unreachable->away());
}

TEST(SessionLockWatcher, ActiveChangedFromAConnectionThatDoesNotOwnTheNameIsIgnored) {
  Buses buses;
  StandInScreenSaver saver(buses.session.address(), FREEDESKTOP_SCREEN_SAVER);
  auto watcher = buses.watch();
  StandInScreenSaver::send_from_stranger(buses.session.address(), FREEDESKTOP_SCREEN_SAVER, true);
  EXPECT_TRUE(stays(*watcher, false));
  // Nobody owns the other name: its signal counts for nothing either.
  StandInScreenSaver::send_from_stranger(buses.session.address(), GNOME_SCREEN_SAVER, true);
  EXPECT_TRUE(stays(*watcher, false));
}

TEST(SessionLockWatcher, AScreenSaverThatLeavesTheBusWhileActiveNoLongerCounts) {
  Buses buses;
  auto saver = std::make_unique<StandInScreenSaver>(buses.session.address(), GNOME_SCREEN_SAVER);
  auto watcher = buses.watch();
  saver->set_active(true);
  ASSERT_TRUE(becomes(*watcher, true));
  saver.reset();
  EXPECT_TRUE(becomes(*watcher, false));
  // One that comes later is followed from then on.
  StandInScreenSaver later(buses.session.address(), GNOME_SCREEN_SAVER, true);
  EXPECT_TRUE(becomes(*watcher, true));
}

}  // namespace
}  // namespace pelto::services::linux
