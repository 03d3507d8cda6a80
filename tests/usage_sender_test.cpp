#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane.pb.h"
#include "fakes/fake_backend.h"
#include "fakes/identity_readers.h"
#include "sender_harness.h"
#include "support/backend_timeouts.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "tasks/observe_current_window_task.h"

namespace pelto::tasks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Answer;
using testing::BackendCall;
using testing::FakeBackend;

constexpr const char* TARGET = "pelto::tasks::observe_current_window_task";

ApplicationSession session(int n) {
  return ApplicationSession{"app-" + std::to_string(n),
                            CurrentWindow{1'709'294'400 + n, "code", "/usr/bin/code"}, n};
}

std::vector<std::string> sent_ids(const testing::RecordedCall& call) {
  std::vector<std::string> ids;
  const auto request = call.request_as<::corvane::AddDesktopApplicationUsageRequest>();
  for (const auto& entry : request.applications()) {
    ids.push_back(entry.application_id());
  }
  return ids;
}

std::vector<std::string> ids(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n) out.push_back("app-" + std::to_string(n));
  return out;
}

// A usage sender on the test's clock, talking to the fake backend.
class UsageSender : public ::testing::Test {
 protected:
  UsageSender() {
    home.write_configuration(testing::COMPLETE_CONFIGURATION);
    user_facts->full_name_value = "Ann Example";
  }

  void write_configuration(const std::string& text) { home.write_configuration(text); }

  void start(std::shared_ptr<SetEnd> end = nullptr) {
    PeltoSettings settings{SystemId{"user-hash", "local-uid", "agent-7", "ws-42"}, backend.url()};
    ReportSources sources{home.paths,
                          {user_facts, std::make_shared<testing::FakePlatformIdentifier>(),
                           std::make_shared<testing::FakeUserDirectory>()},
                          [] { return std::chrono::Saturday; }};
    sender.emplace([settings = std::move(settings), sources = std::move(sources),
                    timings = SenderTimings{testing::SENDER_CYCLE, testing::SENDER_INTERVAL, clock.clock()},
                    end = std::move(end)](ApplicationSessionHandOver::Receiver events,
                                          sync::ShutdownReceiver shutdown) {
      ObserveCurrentWindowTask::send_task(settings, std::move(events), std::move(shutdown), sources, timings, end);
    });
  }

  // Orders the set's last flush, over `within` from now, and sends the stop value.
  void stop_with_last_flush(SetEnd& end, std::chrono::milliseconds within = 5s) {
    const auto now = std::chrono::steady_clock::now();
    end.order_last_flush(LastFlush{now, now + within});
    ASSERT_TRUE(sender->stop->send(true));
  }

  void hand_over(int first, int last) {
    for (int n = first; n <= last; ++n) ASSERT_TRUE(sender->events->send(session(n)));
    ASSERT_TRUE(sender->wait_until_taken());
    std::this_thread::sleep_for(testing::SENDER_SETTLE);
  }

  // Moves the clock and gives the sender time to notice.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    std::this_thread::sleep_for(testing::SENDER_SETTLE);
  }

  std::size_t usage_calls() const { return backend.count(BackendCall::AddDesktopApplicationUsage); }

  bool wait_for_usage_calls(std::size_t n) const {
    return backend.wait_for_calls(BackendCall::AddDesktopApplicationUsage, n, 10s);
  }

  testing::SenderHome home;
  std::shared_ptr<testing::FakeUserFacts> user_facts = std::make_shared<testing::FakeUserFacts>();
  testing::ManualClock clock;
  FakeBackend backend;
  std::optional<testing::SenderThread<ApplicationSession>> sender;
};

TEST_F(UsageSender, FirstFlushComesAtTheFirstCycleAfterTheIntervalWithTheWholeBatch) {
  start();
  hand_over(1, 2);
  advance(testing::SENDER_INTERVAL - 1ms);
  EXPECT_EQ(usage_calls(), 0u);
  EXPECT_EQ(backend.count(BackendCall::Authenticate), 0u);

  clock.advance(1ms);
  ASSERT_TRUE(wait_for_usage_calls(1));
  const auto call = backend.calls(BackendCall::AddDesktopApplicationUsage).front();
  EXPECT_THAT(call.metadata_values("access_token"), ElementsAre(FakeBackend::DEFAULT_TOKEN));
  const auto request = call.request_as<::corvane::AddDesktopApplicationUsageRequest>();
  EXPECT_EQ(request.agent_id(), "agent-7");
  EXPECT_EQ(request.structure_id(), "s-1");
  EXPECT_EQ(request.team_id(), "t-1");
  ASSERT_EQ(request.applications_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& entry = request.applications(i);
    EXPECT_EQ(entry.application_id(), "app-" + std::to_string(i + 1));
    EXPECT_EQ(entry.start_timestamp(), entry.timestamp() - (i + 1));
    EXPECT_EQ(entry.user_realname(), "Ann Example");
    EXPECT_EQ(entry.device_name(), "Ann's Laptop");
    EXPECT_TRUE(entry.is_weekend()) << "the date of the attempt decides";
  }
  EXPECT_EQ(backend.calls(BackendCall::Authenticate).front().request_as<::corvane::AuthenticateRequest>().api_key(),
            "key-1");
}

TEST_F(UsageSender, EmptyQueueMakesNoCallAndStillRestartsTheFlushClock) {
  testing::LogCapture log;
  start();
  advance(testing::SENDER_INTERVAL);
  EXPECT_TRUE(backend.calls().empty()) << "no client is made for an empty batch";
  EXPECT_TRUE(log.records().empty()) << ::testing::PrintToString(log.records());

  hand_over(1, 1);
  advance(testing::SENDER_INTERVAL - 1ms);
  EXPECT_EQ(usage_calls(), 0u) << "the empty check restarted the clock";
  clock.advance(1ms);
  EXPECT_TRUE(wait_for_usage_calls(1));
}

TEST_F(UsageSender, FailedCallKeepsTheQueueAndSuccessEmptiesIt) {
  testing::LogCapture log;
  backend.queue_answer(BackendCall::AddDesktopApplicationUsage,
                       Answer::failure(grpc::StatusCode::UNAVAILABLE, "backend \"down\""));
  start();
  hand_over(1, 2);
  advance(testing::SENDER_INTERVAL);
  const std::string failure =
      "ERROR " + std::string(TARGET) + " Failed to send events to Corvane. \"Request failed. backend \\\"down\\\"\"";
  ASSERT_TRUE(testing::poll_until([&] { return log.contains(failure); }, 10s, 10ms))
      << ::testing::PrintToString(log.records());

  hand_over(3, 3);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(2));
  advance(testing::SENDER_INTERVAL);
  EXPECT_EQ(usage_calls(), 2u) << "the successful call emptied the queue";

  const auto calls = backend.calls(BackendCall::AddDesktopApplicationUsage);
  EXPECT_THAT(sent_ids(calls[0]), ElementsAre("app-1", "app-2"));
  EXPECT_THAT(sent_ids(calls[1]), ElementsAre("app-1", "app-2", "app-3"));
}

TEST_F(UsageSender, CallHeldPastItsDeadlineFailsAndTheNextFlushDeliversTheHeldItems) {
  backends::corvane::BackendTimeouts short_report;
  short_report.report_call = 300ms;
  const testing::ScopedBackendTimeouts deadlines(short_report);
  testing::LogCapture log;
  backend.queue_answer(BackendCall::AddDesktopApplicationUsage, Answer::held());
  start();
  hand_over(1, 2);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(1));
  deadlines.restore();
  const std::string failure =
      "ERROR " + std::string(TARGET) + " Failed to send events to Corvane. \"Request failed. Deadline Exceeded\"";
  ASSERT_TRUE(testing::poll_until([&] { return log.contains(failure); }, 10s, 10ms))
      << ::testing::PrintToString(log.records());

  hand_over(3, 3);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(2));
  EXPECT_THAT(sent_ids(backend.calls(BackendCall::AddDesktopApplicationUsage)[1]),
              ElementsAre("app-1", "app-2", "app-3"));
}

TEST_F(UsageSender, RevokedTokenIsRenewedOnceForTheNextFlush) {
  backend.set_token("revoked");
  ASSERT_TRUE(backends::corvane::get_jwt(backend.url(), "agent-7", "key-1").has_value());
  backend.set_token("renewed");
  backend.queue_answer(BackendCall::AddDesktopApplicationUsage,
                       Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "token revoked"));
  testing::LogCapture log;
  start();
  hand_over(1, 1);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(testing::poll_until([&] { return log.contains("token revoked"); }, 10s, 10ms));
  hand_over(2, 2);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(2));
  hand_over(3, 3);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(3));

  const auto calls = backend.calls(BackendCall::AddDesktopApplicationUsage);
  EXPECT_THAT(calls[0].metadata_values("access_token"), ElementsAre("revoked"));
  EXPECT_THAT(calls[1].metadata_values("access_token"), ElementsAre("renewed"));
  EXPECT_THAT(sent_ids(calls[1]), ElementsAre("app-1", "app-2"));
  EXPECT_THAT(calls[2].metadata_values("access_token"), ElementsAre("renewed"));
  EXPECT_EQ(backend.count(BackendCall::Authenticate), 2u) << "one to fill the cache, one after the refusal";
}

TEST_F(UsageSender, QueueHoldsAtMost1025AndDropsTheOldest) {
  start();
  hand_over(0, static_cast<int>(MAX_BUFFERED_EVENTS) + 1);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(1));
  const auto sent = sent_ids(backend.calls(BackendCall::AddDesktopApplicationUsage).front());
  EXPECT_EQ(sent.size(), MAX_BUFFERED_EVENTS + 1);
  EXPECT_THAT(sent, ElementsAreArray(ids(1, static_cast<int>(MAX_BUFFERED_EVENTS) + 1)));
}

TEST_F(UsageSender, WithoutATokenNothingIsSentAndTheQuotedErrorIsLogged) {
  testing::LogCapture log;
  backend.set_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "bad key"));
  start();
  hand_over(1, 1);
  advance(testing::SENDER_INTERVAL);
  EXPECT_TRUE(testing::poll_until([&] { return log.records().size() >= 2; }, 10s, 10ms));
  EXPECT_EQ(usage_calls(), 0u);
  EXPECT_THAT(log.records(), ElementsAre("INFO pelto::backends::corvane Authentication - Requesting JWT token",
                                         "ERROR " + std::string(TARGET) +
                                             " Failed to send events to Corvane. \"Failed to get authenticated client.\""));
}

struct ConfigurationCase {
  const char* label;
  std::string configuration;
  std::string error;
};

TEST_F(UsageSender, ConfigurationThatCannotServeKeepsTheQueueWithoutMakingAClient) {
  const ConfigurationCase cases[] = {
      {"unreadable", "{not json", "Unable to read configuration"},
      {"without team", R"({"ApiKey":"key-1","Structure":"s-1"})", "Configuration names no structure or team."},
      {"without structure", R"({"ApiKey":"key-1","Team":"t-1"})", "Configuration names no structure or team."},
  };
  testing::LogCapture log;
  start();
  hand_over(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.clear();
    write_configuration(c.configuration);
    advance(testing::SENDER_INTERVAL);
    EXPECT_TRUE(testing::poll_until([&] { return !log.records().empty(); }, 10s, 10ms));
    std::this_thread::sleep_for(testing::SENDER_SETTLE);
    EXPECT_THAT(log.records(),
                ElementsAre("ERROR " + std::string(TARGET) + " Failed to send events to Corvane. \"" + c.error + "\""));
  }
  EXPECT_TRUE(backend.calls().empty());

  write_configuration(testing::COMPLETE_CONFIGURATION);
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(1));
  EXPECT_THAT(sent_ids(backend.calls(BackendCall::AddDesktopApplicationUsage).front()), ElementsAre("app-1"));
}

TEST_F(UsageSender, StopValueFalseEndsTheSenderAndDropsItsQueue) {
  start();
  hand_over(1, 1);
  ASSERT_TRUE(sender->stop->send(false));
  sender->join();
  clock.advance(testing::SENDER_INTERVAL);
  std::this_thread::sleep_for(testing::SENDER_SETTLE);
  EXPECT_TRUE(backend.calls().empty());
}

TEST_F(UsageSender, SenderWhoseForwardingTaskEndedKeepsFlushing) {
  start();
  hand_over(1, 1);
  sender->events.reset();
  advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(wait_for_usage_calls(1));
  EXPECT_THAT(sent_ids(backend.calls(BackendCall::AddDesktopApplicationUsage).front()), ElementsAre("app-1"));
}

TEST_F(UsageSender, ClosedStopBroadcastDoesNotEndTheSender) {
  start();
  sender->stop.reset();
  sender->detach();
  hand_over(1, 1);
  advance(testing::SENDER_INTERVAL);
  EXPECT_TRUE(wait_for_usage_calls(1));
}

}  // namespace
}  // namespace pelto::tasks

namespace pelto::tasks {
namespace {

const services::Configuration SET_CONFIGURATION{"key-set", "s-set", "t-set", false};

// What the set collected goes out once at its stop, with the key, structure and team it was collected for,
// whatever the file says by then; the sessions the forwarding task still hands over go with it.
TEST_F(UsageSender, AStopWithALastFlushSendsEverythingOnceWithTheSetsConfiguration) {
  testing::LogCapture log;
  auto end = std::make_shared<SetEnd>(SET_CONFIGURATION);
  start(end);
  hand_over(1, 2);
  write_configuration(R"({"ApiKey":"key-new","Structure":"s-new","Team":"t-new"})");
  stop_with_last_flush(*end);
  // The observer's last session comes after the stop, and the forwarding task ends after it.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sender->events->send(session(3)));
  sender->events.reset();
  sender->join();

  ASSERT_EQ(usage_calls(), 1u);
  const auto call = backend.calls(BackendCall::AddDesktopApplicationUsage).front();
  EXPECT_THAT(sent_ids(call), ElementsAreArray(ids(1, 3)));
  const auto request = call.request_as<::corvane::AddDesktopApplicationUsageRequest>();
  EXPECT_EQ(request.structure_id(), "s-set");
  EXPECT_EQ(request.team_id(), "t-set");
  EXPECT_EQ(backend.calls(BackendCall::Authenticate).front().request_as<::corvane::AuthenticateRequest>().api_key(),
            "key-set");
  EXPECT_EQ(end->wait(std::chrono::steady_clock::now()), 0u);
  EXPECT_EQ(log.count("Lost "), 0u);
}

// A backend that holds the call: the flush gives up at the deadline of the end, and the loss is told once.
TEST_F(UsageSender, ALastFlushThatTheBackendHoldsEndsAtItsDeadlineAndCountsTheLoss) {
  testing::LogCapture log;
  backend.set_answer(BackendCall::AddDesktopApplicationUsage, Answer::held());
  auto end = std::make_shared<SetEnd>(SET_CONFIGURATION);
  start(end);
  hand_over(1, 3);
  sender->events.reset();
  const auto stopped = std::chrono::steady_clock::now();
  stop_with_last_flush(*end, 1s);
  sender->join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s) << "the held call outlived the end's deadline";
  EXPECT_EQ(end->wait(std::chrono::steady_clock::now()), 3u);
  EXPECT_EQ(log.count("WARN pelto::tasks::set_end Lost 3 collected items that could not be sent before the end."), 1u);
}

// The sender reports what it holds all along: an end that cannot wait for its flush counts that as lost.
TEST_F(UsageSender, AnEndThatCannotWaitCountsWhatTheSenderHoldsAsLost) {
  testing::LogCapture log;
  backend.set_answer(BackendCall::AddDesktopApplicationUsage, Answer::held());
  auto end = std::make_shared<SetEnd>(SET_CONFIGURATION);
  start(end);
  hand_over(1, 4);
  stop_with_last_flush(*end, 2s);
  EXPECT_EQ(end->wait(std::chrono::steady_clock::now() + 200ms), 4u);
  EXPECT_EQ(log.count("WARN pelto::tasks::set_end Lost 4 collected items"), 1u);
  sender->events.reset();
  sender->join();
  EXPECT_EQ(log.count("Lost "), 1u) << "the loss is told once";
}

}  // namespace
}  // namespace pelto::tasks
