#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug_text.h"
#include "base/unix_time.h"
#include "support/log_capture.h"
#include "tasks/observe_current_window_task.h"

namespace pelto::tasks {
namespace {

using namespace std::chrono_literals;
using services::FrontWindow;

constexpr const char* TARGET = "pelto::tasks::observe_current_window_task";

// Steady time that moves only when the fake reader or the fake lookup says so.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const { return START + std::chrono::seconds(seconds_.load()); }
  void advance(std::chrono::seconds by) { seconds_ += by.count(); }

 private:
  static constexpr std::chrono::steady_clock::time_point START{std::chrono::hours(1000)};
  std::atomic<std::int64_t> seconds_{0};
};

// One poll of the front window: a window of that name and path, or none.
// One poll: a window of that name and path, no window that can be read, nothing in front as the reader found
// it, or the user away (the presence reader says so and the window is not read).
enum class Seen { Window, Unreadable, NothingInFront, Away };

struct Step {
  std::optional<std::string> name;
  std::string path;
  Seen seen = Seen::Window;
};

Step window(std::string name, std::string path = {}) {
  if (path.empty()) path = "/opt/" + name;
  return {std::move(name), std::move(path)};
}
const Step NO_WINDOW{std::nullopt, {}, Seen::Unreadable};
const Step NOTHING_IN_FRONT{std::nullopt, {}, Seen::NothingInFront};
const Step AWAY{std::nullopt, {}, Seen::Away};

// The script of the polls, one step per poll, each poll being one second of steady time. `before_answer`
// runs with the step's index before the step is answered.
class Script {
 public:
  Script(std::vector<Step> steps, std::shared_ptr<FakeClock> clock, std::function<void(std::size_t)> before_answer)
      : steps_(std::move(steps)), clock_(std::move(clock)), before_answer_(std::move(before_answer)) {}

  // The user is away at this poll: the step is taken.
  bool away() {
    if (taken_ >= steps_.size() || steps_[taken_].seen != Seen::Away) return false;
    (void)take();
    return true;
  }

  std::optional<Step> take() {
    clock_->advance(1s);
    const std::size_t call = taken_++;
    if (call >= steps_.size()) return std::nullopt;
    before_answer_(call);
    return steps_[call];
  }

  std::size_t taken() const { return taken_; }

 private:
  std::vector<Step> steps_;
  std::shared_ptr<FakeClock> clock_;
  std::function<void(std::size_t)> before_answer_;
  std::size_t taken_ = 0;
};

// Answers the script's window steps; tells how many steps were taken when the thread released it.
class ScriptedReader final : public services::FrontWindowReader {
 public:
  ScriptedReader(std::shared_ptr<Script> script, std::promise<std::size_t> released)
      : script_(std::move(script)), released_(std::move(released)) {}
  ScriptedReader(std::vector<Step> steps, std::shared_ptr<FakeClock> clock,
                 std::function<void(std::size_t)> before_answer, std::promise<std::size_t> released)
      : ScriptedReader(std::make_shared<Script>(std::move(steps), std::move(clock), std::move(before_answer)),
                       std::move(released)) {}
  ~ScriptedReader() override { released_.set_value(script_->taken()); }

  std::optional<FrontWindow> front_window() override {
    const auto step = script_->take();
    nothing_in_front_ = step && step->seen == Seen::NothingInFront;
    if (!step || !step->name) return std::nullopt;
    FrontWindow front;
    front.app_name = *step->name;
    front.app_path = step->path;
    front.width = front.height = 100;
    return front;
  }

  bool found_nothing_in_front() const override { return nothing_in_front_; }

 private:
  std::shared_ptr<Script> script_;
  std::promise<std::size_t> released_;
  bool nothing_in_front_ = false;
};

class ScriptedPresence final : public services::SessionPresenceReader {
 public:
  explicit ScriptedPresence(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  bool away() override { return script_->away(); }

 private:
  std::shared_ptr<Script> script_;
};

// Monitored names (exact) with their ids; every lookup costs `seconds` of steady time.
struct FakeLookup {
  std::map<std::string, std::string> monitored;
  std::chrono::seconds seconds{0};
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<std::vector<std::string>> looked_up = std::make_shared<std::vector<std::string>>();

  std::optional<std::string> operator()(const CurrentWindow& left) const {
    looked_up->push_back(left.app_name);
    clock->advance(seconds);
    const auto it = monitored.find(left.app_name);
    if (it == monitored.end()) return std::nullopt;
    return it->second;
  }
};

struct ExpectedSession {
  std::string application_id;
  std::string app_name;
  std::string app_path;
  std::int64_t session_duration;
};

struct Case {
  std::string label;
  std::vector<Step> script;
  std::map<std::string, std::string> monitored;
  std::chrono::seconds lookup_seconds{0};
  bool stop_value = true;
  std::vector<ExpectedSession> sessions{};
  std::vector<std::string> change_lines{};  // app_name of the new window of each change line, in order
  std::vector<std::string> looked_up{};     // app_name of the window left, per lookup
  std::size_t no_window_lines = 0;
  // The stop asks for a last flush whose moment is the stop value's.
  bool last_flush = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::vector<std::string> matching(const std::vector<std::string>& records, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.rfind(prefix, 0) == 0) out.push_back(r.substr(prefix.size()));
  }
  return out;
}

class ObserverSequence : public ::testing::TestWithParam<Case> {};

TEST_P(ObserverSequence, TurnsSamplesIntoSessions) {
  const Case& c = GetParam();
  testing::LogCapture logs(logging::Level::Debug);
  auto clock = std::make_shared<FakeClock>();
  auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
  std::promise<std::size_t> released;
  auto reader_calls = released.get_future();
  const std::size_t last = c.script.size() - 1;
  auto end = std::make_shared<SetEnd>(services::Configuration{"key-1", "s-1", "t-1", false});
  // The stop value goes out with the last answer; the thread must see it at the next poll.
  auto script = std::make_shared<Script>(
      c.script, clock,
      [last, value = c.stop_value, tx = std::move(stop_sender), end, clock, flush = c.last_flush](
          std::size_t call) mutable {
        if (call != last) return;
        if (flush) end->order_last_flush(LastFlush{clock->now(), clock->now() + 5s});
        ASSERT_TRUE(tx.send(value).has_value());
      });
  FakeLookup lookup{c.monitored, c.lookup_seconds, clock};
  const auto looked_up = lookup.looked_up;
  const auto before = unix_seconds_now();

  ObserverOptions options{std::make_unique<ScriptedReader>(script, std::move(released)), lookup, 1ms,
                          [clock] { return clock->now(); }, std::make_unique<ScriptedPresence>(script), end, {}};
  auto wrapper = ObserveCurrentWindowTask::run(std::move(stop_receiver), std::move(options));
  ASSERT_TRUE(wrapper.has_value()) << wrapper.error();
  std::vector<ApplicationSession> sessions;
  while (auto session = wrapper->receiver.recv()) sessions.push_back(*session);

  EXPECT_EQ(reader_calls.get(), c.script.size()) << "no window is read after the stop value";
  ASSERT_EQ(sessions.size(), c.sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    EXPECT_EQ(sessions[i].application_id, c.sessions[i].application_id);
    EXPECT_EQ(sessions[i].current_window.app_name, c.sessions[i].app_name);
    EXPECT_EQ(sessions[i].current_window.app_path, c.sessions[i].app_path);
    EXPECT_EQ(sessions[i].session_duration, c.sessions[i].session_duration);
    EXPECT_GE(sessions[i].current_window.timestamp, before);
    EXPECT_LE(sessions[i].current_window.timestamp, unix_seconds_now());
  }
  EXPECT_EQ(*looked_up, c.looked_up);

  const auto records = logs.records();
  EXPECT_EQ(matching(records, std::string("INFO ") + TARGET + " Listening for active window changes.").size(), 1u);
  EXPECT_EQ(matching(records, std::string("DEBUG ") + TARGET + " Failed to get current window.").size(),
            c.no_window_lines);
  const auto changes = matching(
      records, std::string("DEBUG ") + TARGET + " Window change detection - Current active window has changed: ");
  ASSERT_EQ(changes.size(), c.change_lines.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].rfind("CurrentWindow { timestamp: ", 0), 0u) << changes[i];
    EXPECT_NE(changes[i].find("app_name: " + quote_text(c.change_lines[i]) + ","), std::string::npos) << changes[i];
  }
}

const std::string E_ACUTE = "\xC3\xA9";
const std::string E_ACUTE_CAPITAL = "\xC3\x89";

// The clock stands at k seconds after the thread's start when the k-th window is read; the session
// clock starts with the thread and restarts after each change's lookup.
INSTANTIATE_TEST_SUITE_P(
    Samples, ObserverSequence,
    ::testing::Values(Case{.label = "FirstSampleGivesNothing",
                           .script = {window("editor")},
                           .monitored = {{"editor", "id-editor"}},
                           .stop_value = false},
                      Case{.label = "AsciiCaseIsTheSameApplicationAndTheLaterSpellingIsKept",
                           .script = {window("code", "/opt/code-1"), window("CODE", "/opt/code-2"), window("term")},
                           .monitored = {{"CODE", "id-code"}},
                           .sessions = {{"id-code", "CODE", "/opt/code-2", 3}},
                           .change_lines = {"term"},
                           .looked_up = {"CODE"}},
                      Case{.label = "NonAsciiCaseDifferenceIsAChange",
                           .script = {window(E_ACUTE, "/opt/e"), window(E_ACUTE_CAPITAL, "/opt/E")},
                           .monitored = {{E_ACUTE, "id-e"}},
                           .sessions = {{"id-e", E_ACUTE, "/opt/e", 2}},
                           .change_lines = {E_ACUTE_CAPITAL},
                           .looked_up = {E_ACUTE}},
                      Case{.label = "LeavingAnUnmonitoredApplicationSendsNothingAndRestartsTheClock",
                           .script = {window("browser"), window("mail"), window("term")},
                           .monitored = {{"mail", "id-mail"}},
                           .sessions = {{"id-mail", "mail", "/opt/mail", 1}},
                           .change_lines = {"mail", "term"},
                           .looked_up = {"browser", "mail"}},
                      Case{.label = "PollsWithoutAWindowLeaveTheSessionRunning",
                           .script = {window("mail", "/opt/mail-1"), NO_WINDOW, NO_WINDOW,
                                      window("Mail", "/opt/mail-2"), window("term")},
                           .monitored = {{"Mail", "id-mail"}},
                           .stop_value = false,
                           .sessions = {{"id-mail", "Mail", "/opt/mail-2", 5}},
                           .change_lines = {"term"},
                           .looked_up = {"Mail"},
                           .no_window_lines = 2},
                      Case{.label = "PollsWithoutAWindowCountInTheSessionTheNextApplicationEnds",
                           .script = {window("mail"), NO_WINDOW, window("term")},
                           .monitored = {{"mail", "id-mail"}},
                           .sessions = {{"id-mail", "mail", "/opt/mail", 3}},
                           .change_lines = {"term"},
                           .looked_up = {"mail"},
                           .no_window_lines = 1},
                      Case{.label = "LookupTimeCountsInTheSessionItCloses",
                           .script = {window("mail"), window("term"), window("editor")},
                           .monitored = {{"mail", "id-mail"}, {"term", "id-term"}},
                           .lookup_seconds = 2s,
                           .sessions = {{"id-mail", "mail", "/opt/mail", 4}, {"id-term", "term", "/opt/term", 3}},
                           .change_lines = {"term", "editor"},
                           .looked_up = {"mail", "term"}},
                      Case{.label = "NothingInFrontEndsTheSessionAndTheNextApplicationStartsItsOwn",
                           .script = {window("mail"), window("mail"), NOTHING_IN_FRONT, NOTHING_IN_FRONT,
                                      NO_WINDOW, window("mail"), window("term")},
                           .monitored = {{"mail", "id-mail"}},
                           .sessions = {{"id-mail", "mail", "/opt/mail", 3}, {"id-mail", "mail", "/opt/mail", 1}},
                           .change_lines = {"term"},
                           .looked_up = {"mail", "mail"},
                           .no_window_lines = 1},
                      Case{.label = "AwayEndsTheSessionHoweverLongItLasts",
                           .script = {window("mail"), window("mail"), window("mail"), AWAY, AWAY, AWAY, AWAY, AWAY,
                                      window("mail"), window("mail"), window("term")},
                           .monitored = {{"mail", "id-mail"}},
                           .sessions = {{"id-mail", "mail", "/opt/mail", 4}, {"id-mail", "mail", "/opt/mail", 2}},
                           .change_lines = {"term"},
                           .looked_up = {"mail", "mail"}},
                      Case{.label = "AwayFromAnUnmonitoredApplicationSendsNothing",
                           .script = {window("browser"), AWAY, window("mail"), window("term")},
                           .monitored = {{"mail", "id-mail"}},
                           .sessions = {{"id-mail", "mail", "/opt/mail", 1}},
                           .change_lines = {"term"},
                           .looked_up = {"browser", "mail"}},
                      Case{.label = "AStopWithALastFlushEndsTheOpenSessionAtItsMoment",
                           .script = {window("mail"), window("term"), window("term")},
                           .monitored = {{"mail", "id-mail"}, {"term", "id-term"}},
                           .sessions = {{"id-mail", "mail", "/opt/mail", 2}, {"id-term", "term", "/opt/term", 1}},
                           .change_lines = {"term"},
                           .looked_up = {"mail", "term"},
                           .last_flush = true},
                      Case{.label = "AStopWithALastFlushAfterNothingInFrontSendsNothingMore",
                           .script = {window("mail"), NOTHING_IN_FRONT},
                           .monitored = {{"mail", "id-mail"}},
                           .sessions = {{"id-mail", "mail", "/opt/mail", 2}},
                           .looked_up = {"mail"},
                           .last_flush = true},
                      Case{.label = "EmptyNameEqualsOnlyAnEmptyName",
                           .script = {window("", "/opt/unnamed"), window("", "/opt/unnamed"), window("term"),
                                      window("", "/x")},
                           .monitored = {{"", "id-unnamed"}},
                           .sessions = {{"id-unnamed", "", "/opt/unnamed", 3}},
                           .change_lines = {"term", ""},
                           .looked_up = {"", "term"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.label; });

// A closed broadcast does not stop the thread; a session that finds its receiver gone ends it.
TEST(ObserveCurrentWindowTask, ClosedBroadcastGoesOnAndReleasedReceiverEndsTheThread) {
  auto clock = std::make_shared<FakeClock>();
  auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
  std::promise<void> receiver_released;
  auto receiver_gone = receiver_released.get_future().share();
  std::promise<std::size_t> released;
  auto reader_calls = released.get_future();
  auto reader = std::make_unique<ScriptedReader>(
      std::vector<Step>{window("mail"), window("mail"), window("term"), window("editor")}, clock,
      [tx = std::optional(std::move(stop_sender)), receiver_gone](std::size_t call) mutable {
        if (call == 0) tx.reset();
        if (call == 3) receiver_gone.wait();
      },
      std::move(released));
  FakeLookup lookup{{{"mail", "id-mail"}, {"term", "id-term"}}, 0s, clock};

  ::testing::internal::CaptureStderr();
  auto wrapper = ObserveCurrentWindowTask::run(
      std::move(stop_receiver),
      ObserverOptions{std::move(reader), lookup, 1ms, [clock] { return clock->now(); }, nullptr, nullptr, {}});
  ASSERT_TRUE(wrapper.has_value());
  auto first = wrapper->receiver.recv();
  ASSERT_TRUE(first.has_value()) << "the thread went on after the broadcast closed";
  EXPECT_EQ(first->application_id, "id-mail");
  { auto gone = std::move(wrapper->receiver); }
  receiver_released.set_value();

  EXPECT_EQ(reader_calls.get(), 4u) << "the thread ended at the failed send";
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Failed to send current window to Sender from ObserveCurrentWindowTask"),
            std::string::npos);
  EXPECT_EQ(*lookup.looked_up, (std::vector<std::string>{"mail", "term"}));
}

TEST(ApplicationSession, DebugTextNestsTheWindow) {
  const ApplicationSession session{"app \"1\"", CurrentWindow{1700000000, "Mail", "/opt/it's/m\xFFil"}, 42};
  EXPECT_EQ(session.debug_text(),
            "ApplicationSession { application_id: \"app \\\"1\\\"\", current_window: CurrentWindow { timestamp: "
            "1700000000, app_name: \"Mail\", app_path: \"/opt/it\\'s/m\\xFFil\" }, session_duration: 42 }");
}

}  // namespace
}  // namespace pelto::tasks
