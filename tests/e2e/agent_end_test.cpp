#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/reporting_agent.h"
#include "support/stand_in_session.h"
#include "support/wayland_session.h"
#include "support/x11_desk.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* EDITOR = "app-editor";
constexpr const char* PEER = "app-peer";
constexpr const char* SOCKET = "/tmp/corvane/proxy";

std::string own_name() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// Within what a session manager waits before it kills: the agent's bound of 5 s and a margin for a loaded
// machine.
constexpr auto END_WAIT = 8s;

// Two monitored applications on the agent's X server: the test itself (the editor) and a peer process. The
// whole-agent runs below use them as a user would: one in front for a while, then the other.
class EndingAgent : public ReportingAgent {
 protected:
  void SetUp() override {
    ReportingAgent::SetUp();
    write_answers({{"GetMonitoredApplications",
                    {{"response",
                      {{"monitored_applications",
                        {{{"id", EDITOR}, {"executable_name", {own_name()}}},
                         {{"id", PEER}, {"executable_name", {X11Peer::program_name()}}}}}}}}}});
    write_configuration("t-1");
    desk_ = new X11Desk(xvfb_.display());
    peer_ = std::make_unique<X11Peer>(xvfb_.display());
    editor_window_ = desk_->add_window({.width = 400, .height = 300});
    peer_window_ = desk_->add_window({.width = 400, .height = 300, .creator = peer_.get()});
    front(editor_window_);
  }

  void TearDown() override {
    // After the X server has gone, the desk's connection must not be touched: Xlib would end the test.
    if (!x_server_gone_) delete desk_;
  }

  void front(unsigned long window) {
    desk_->set_stacking({window, window == editor_window_ ? peer_window_ : editor_window_});
    desk_->set_active(window);
  }
  void front_editor() { front(editor_window_); }
  void front_peer() { front(peer_window_); }

  // Starts the agent and waits until its observer has taken its first sample of the editor in front. The
  // observer's session clock starts with it.
  void start_observed(const std::map<std::string, std::string>& extra = {}) {
    start_agent(extra);
    ASSERT_TRUE(agent_->wait_for_output("Listening for active window changes.", 20s)) << agent_output();
    observing_since_ = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
  }

  // Whole seconds since the observer started; what a session that began then lasts by now.
  long long observed_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - observing_since_)
        .count();
  }

  void end_x_server() {
    x_server_gone_ = true;
    xvfb_.stop();
  }

  // Waits for the agent to end; how long it took.
  std::optional<std::chrono::milliseconds> wait_for_end() {
    const auto start = std::chrono::steady_clock::now();
    if (!agent_->wait_for_exit(END_WAIT)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  long long seconds_of(const std::string& id) const {
    const auto seconds = seconds_by_application();
    const auto it = seconds.find(id);
    return it == seconds.end() ? 0 : it->second;
  }

  bool log_has(const std::string& line) const { return agent_->standard_output().find(line) != std::string::npos; }

  std::chrono::steady_clock::time_point observing_since_;
  X11Desk* desk_ = nullptr;
  std::unique_ptr<X11Peer> peer_;
  unsigned long editor_window_ = 0;
  unsigned long peer_window_ = 0;
  bool x_server_gone_ = false;
};

struct EndCase {
  const char* label;
  std::function<void(EndingAgent&)> end;
  std::string line;  // the Info line that names the cause
  int signal;        // that ends the agent, or 0 for an exit
  int exit_code;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class EachEnd : public EndingAgent, public ::testing::WithParamInterface<EndCase> {
 public:
  void send(int signal) { kill(agent_->pid(), signal); }
  void end_x() { end_x_server(); }
  void end_bus() { bus_.stop(); }
};

// The editor 3 s, then the peer 3 s: the editor's session waits in the queue, the peer's is open, when the
// desktop session ends.
TEST_P(EachEnd, SendsTheOpenSessionAndTheQueuedOneBeforeItEnds) {
  const auto& c = GetParam();
  start_observed();
  std::this_thread::sleep_for(3s);
  const auto editor = observed_seconds();
  front_peer();
  std::this_thread::sleep_for(3s);
  c.end(*this);
  const auto took = wait_for_end();
  ASSERT_TRUE(took.has_value()) << "the agent did not end\n" << agent_output();
  std::cout << c.label << ": the backend received " << usage_summary() << "; the end took " << took->count()
            << " ms" << std::endl;

  EXPECT_NEAR(seconds_of(EDITOR), editor, 1) << usage_summary();
  EXPECT_NEAR(seconds_of(PEER), 3, 1) << usage_summary();
  EXPECT_TRUE(log_has("INFO pelto::agent_end Ending the agent: " + c.line + ".")) << agent_output();
  EXPECT_EQ(agent_->ending_signal(), c.signal) << agent_output();
  if (c.signal == 0) {
    EXPECT_EQ(agent_->wait_for_exit(0ms), std::optional<int>(c.exit_code));
  }
  EXPECT_FALSE(std::filesystem::exists(SOCKET)) << "the extension socket stays";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EachEnd,
    ::testing::Values(
        EndCase{"SIGTERM", [](EndingAgent& t) { static_cast<EachEnd&>(t).send(SIGTERM); }, "SIGTERM received",
                SIGTERM, 0},
        EndCase{"SIGHUP", [](EndingAgent& t) { static_cast<EachEnd&>(t).send(SIGHUP); }, "SIGHUP received", SIGHUP,
                0},
        EndCase{"SIGINT", [](EndingAgent& t) { static_cast<EachEnd&>(t).send(SIGINT); }, "SIGINT received", SIGINT,
                0},
        EndCase{"the X server goes", [](EndingAgent& t) { static_cast<EachEnd&>(t).end_x(); },
                "the connection to the X display is lost", 0, 1},
        EndCase{"the session bus goes", [](EndingAgent& t) { static_cast<EachEnd&>(t).end_bus(); },
                "the connection to the session bus is lost", SIGTERM, 0}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
      std::string name;
      for (const char* p = info.param.label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

class UnreachableBackend : public EndingAgent, public ::testing::WithParamInterface<bool> {};

// A backend that takes every report and never answers, and one that is gone: the agent still ends within its
// bound, and says how much it could not send.
TEST_P(UnreachableBackend, StillEndsTheAgentWithinTheBound) {
  const bool held = GetParam();
  start_observed();
  std::this_thread::sleep_for(2s);
  front_peer();
  std::this_thread::sleep_for(2s);
  if (held) {
    auto answers = json::parse(read_file(backend_.folder() / "answers.json"));
    answers["AddDesktopApplicationUsage"] = {{"delay_ms", 600000}};
    write_answers(answers);
  } else {
    stop_backend();
  }
  kill(agent_->pid(), SIGTERM);
  const auto took = wait_for_end();
  ASSERT_TRUE(took.has_value()) << agent_output();
  std::cout << (held ? "held" : "refused") << ": the end took " << took->count() << " ms" << std::endl;
  EXPECT_LE(*took, 6s) << agent_output();
  // The two sessions; without a backend at all, the workstation's first record too, whose flush was not due.
  const std::string lost = held ? "2" : "3";
  EXPECT_TRUE(log_has("WARN pelto::tasks::set_end Lost " + lost +
                      " collected items that could not be sent before the end."))
      << agent_output();
  EXPECT_EQ(agent_->ending_signal(), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Backends, UnreachableBackend, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Held" : "Refused");
                         });

// Sessions that gathered while the backend was away are sent at the end, once it is back.
TEST_F(EndingAgent, SessionsQueuedDuringAnOutageAreSentAtTheEnd) {
  start_observed();
  front_peer();  // the first switch fetches the monitored applications, which are kept for the outage
  std::this_thread::sleep_for(1500ms);
  stop_backend();
  for (int i = 0; i < 6; ++i) {
    i % 2 == 0 ? front_editor() : front_peer();
    std::this_thread::sleep_for(1500ms);
  }
  start_backend();
  kill(agent_->pid(), SIGTERM);
  ASSERT_TRUE(wait_for_end().has_value()) << agent_output();
  std::cout << "after the outage: the backend received " << usage_summary() << std::endl;
  // The first editor stay, the peer's before the outage, six stays during it (the last one open at the end).
  EXPECT_EQ(usage_entries().size(), 8u) << usage_summary() << "\n" << agent_output();
  EXPECT_FALSE(log_has("Lost ")) << agent_output();
}

// A new team: what the old set collected, the open session included, goes out with the old team.
TEST_F(EndingAgent, ChangingTheTeamSendsWhatWasCollectedWithTheTeamItWasCollectedFor) {
  start_observed();
  std::this_thread::sleep_for(2s);
  const auto editor = observed_seconds();
  front_peer();
  std::this_thread::sleep_for(2s);
  write_configuration("t-2");
  ASSERT_TRUE(agent_->wait_for_output("Stopping tasks.", 10s)) << agent_output();
  const auto until_stop = observed_seconds();
  const auto in_team = [](const std::string& team) {
    return [team](const json& request) { return request["team_id"] == team; };
  };
  const auto old_team = wait_for_request("AddDesktopApplicationUsage", in_team("t-1"), 10s);
  ASSERT_TRUE(old_team.has_value()) << usage_summary() << "\n" << agent_output();
  std::cout << "team change: the backend received " << usage_summary() << std::endl;
  std::map<std::string, long long> seconds;
  for (const auto& entry : (*old_team)["applications"]) {
    seconds[entry["application_id"].get<std::string>()] += std::stoll(entry["session_duration"].get<std::string>());
  }
  EXPECT_NEAR(seconds[EDITOR], editor, 1) << old_team->dump();
  // The peer's stay lasted until the stop; each of the two loses its fraction of a second.
  ASSERT_EQ(seconds.count(PEER), 1u) << old_team->dump();
  EXPECT_GE(seconds[EDITOR] + seconds[PEER], until_stop - 2) << old_team->dump();
  EXPECT_LE(seconds[EDITOR] + seconds[PEER], until_stop + 1) << old_team->dump();
  EXPECT_TRUE(agent_->running());
}

// A locked screen is nobody's use: the session in front ends at the lock, and the one after the unlock is new.
TEST_F(EndingAgent, ALockedSessionEndsTheSessionInFrontAndTheUnlockStartsANewOne) {
  DbusSession system_bus;
  StandInLogind logind(system_bus.address());
  start_observed({{"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()}});
  while (observed_seconds() < 8) std::this_thread::sleep_for(50ms);
  logind.set_locked(true);
  std::this_thread::sleep_for(5s);
  logind.set_locked(false);
  std::this_thread::sleep_for(2s);
  kill(agent_->pid(), SIGTERM);
  ASSERT_TRUE(wait_for_end().has_value()) << agent_output();
  std::cout << "lock: the backend received " << usage_summary() << std::endl;
  const auto entries = usage_entries();
  ASSERT_EQ(entries.size(), 2u) << usage_summary() << "\n" << agent_output();
  EXPECT_NEAR(std::stoll(entries[0]["session_duration"].get<std::string>()), 8, 1) << usage_summary();
  EXPECT_NEAR(std::stoll(entries[1]["session_duration"].get<std::string>()), 2, 1) << usage_summary();
  EXPECT_TRUE(log_has("The session is locked or inactive: nothing is in front.")) << agent_output();
}

struct FocusCase {
  const char* label;
  std::map<std::string, std::string> environment;
  long long editor_seconds;  // what the editor's stay is worth
};

void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.label; }

class NoActiveWindow : public EndingAgent, public ::testing::WithParamInterface<FocusCase> {};

// The editor 3 s, then 4 s during which the X server names no active window, then the peer: through XWayland
// a Wayland-native window had the focus, while on an X11 desktop the window manager only passed between two.
TEST_P(NoActiveWindow, EndsTheSessionOnlyInAWaylandSession) {
  const auto& c = GetParam();
  start_observed(c.environment);
  while (observed_seconds() < 3) std::this_thread::sleep_for(50ms);
  desk_->set_active(0);
  std::this_thread::sleep_for(4s);
  front_peer();
  std::this_thread::sleep_for(1500ms);
  kill(agent_->pid(), SIGTERM);
  ASSERT_TRUE(wait_for_end().has_value()) << agent_output();
  std::cout << c.label << ": the backend received " << usage_summary() << std::endl;
  EXPECT_NEAR(seconds_of(EDITOR), c.editor_seconds, 1) << usage_summary();
  EXPECT_NEAR(seconds_of(PEER), 1, 1) << usage_summary();
}

INSTANTIATE_TEST_SUITE_P(Sessions, NoActiveWindow,
                         ::testing::Values(FocusCase{"XWayland",
                                                     {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_SESSION_TYPE", "wayland"}},
                                                     3},
                                           FocusCase{"X11", {}, 7}),
                         [](const ::testing::TestParamInfo<FocusCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace pelto::testing
