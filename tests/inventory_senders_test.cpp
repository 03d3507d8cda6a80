#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane.pb.h"
#include "fakes/fake_backend.h"
#include "backends/corvane.h"
#include "sender_harness.h"
#include "support/log_capture.h"
#include "tasks/retrieve_application_task.h"
#include "tasks/retrieve_workstation_configuration.h"

namespace pelto::tasks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using services::WorkstationConfiguration;
using services::application_service::Application;
using testing::Answer;
using testing::BackendCall;
using testing::FakeBackend;

constexpr const char* APPLICATIONS_TARGET = "pelto::tasks::retrieve_application_task";
constexpr const char* WORKSTATION_TARGET = "pelto::tasks::retrieve_workstation_configuration";
constexpr const char* WITHOUT_TEAM = R"({"ApiKey":"key-1","Structure":"s-1"})";

WorkstationConfiguration record(std::uint64_t timestamp) {
  WorkstationConfiguration r;
  r.timestamp = timestamp;
  r.structure_id = "s-collected";
  r.team_id = "t-collected";
  r.arch = "x86_64";
  r.os_name = "Debian GNU/Linux";
  return r;
}

// The two inventory senders on the test's clock, talking to the fake backend.
class InventorySenders : public ::testing::Test {
 protected:
  InventorySenders() { home.write_configuration(testing::COMPLETE_CONFIGURATION); }

  PeltoSettings settings() const {
    return PeltoSettings{SystemId{"user-hash", "local-uid", "agent-7", "ws-42"}, backend.url()};
  }
  SenderTimings timings() const { return SenderTimings{testing::SENDER_CYCLE, testing::SENDER_INTERVAL, clock.clock()}; }

  void start_applications(std::shared_ptr<SetEnd> end = nullptr) {
    applications.emplace([settings = settings(), paths = home.paths, timings = timings(), end = std::move(end)](
                             ApplicationHandOver::Receiver events, sync::ShutdownReceiver shutdown) {
      RetrieveApplicationTask::send_task(settings, std::move(events), std::move(shutdown), paths, timings, end);
    });
  }

  void start_workstation() {
    workstation.emplace([settings = settings(), paths = home.paths, timings = timings()](
                            WorkstationConfigurationHandOver::Receiver events, sync::ShutdownReceiver shutdown) {
      RetrieveWorkstationConfiguration::send_task(settings, std::move(events), std::move(shutdown), paths, timings);
    });
  }

  // Starts the sender of that call with one item in its queue, and moves the clock to its first flush.
  void flush_one(BackendCall call) {
    if (call == BackendCall::AddWorkstationInstalledApplications) {
      start_applications();
      ASSERT_TRUE(applications->events->send(Application{1, "editor", std::nullopt}));
    } else {
      start_workstation();
      ASSERT_TRUE(workstation->events->send(record(1)));
    }
    std::this_thread::sleep_for(testing::SENDER_SETTLE);
    clock.advance(testing::SENDER_INTERVAL);
  }

  testing::SenderHome home;
  testing::ManualClock clock;
  FakeBackend backend;
  std::optional<testing::SenderThread<Application>> applications;
  std::optional<testing::SenderThread<WorkstationConfiguration>> workstation;
};

TEST_F(InventorySenders, InstalledApplicationsGoWithTheClientsAgentIdAndTheConfigurationOfTheFlush) {
  start_applications();
  ASSERT_TRUE(applications->events->send(Application{1, "editor", std::filesystem::path("/usr/bin/editor")}));
  ASSERT_TRUE(applications->events->send(Application{2, "viewer", std::nullopt}));
  std::this_thread::sleep_for(testing::SENDER_SETTLE);
  home.write_configuration(R"({"ApiKey":"key-2","Structure":"s-2","Team":"t-2"})");
  clock.advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::AddWorkstationInstalledApplications, 1, 10s));

  const auto call = backend.calls(BackendCall::AddWorkstationInstalledApplications).front();
  EXPECT_THAT(call.metadata_values("access_token"), ElementsAre(FakeBackend::DEFAULT_TOKEN));
  const auto request = call.request_as<::corvane::AddInstalledWorkstationApplicationRequest>();
  EXPECT_EQ(request.agent_id(), "agent-7");
  EXPECT_EQ(request.user_id(), "user-hash");
  EXPECT_EQ(request.structure_id(), "s-2");
  EXPECT_EQ(request.team_id(), "t-2");
  ASSERT_EQ(request.installed_applications_size(), 2);
  EXPECT_EQ(request.installed_applications(0).path(), "/usr/bin/editor");
  EXPECT_EQ(request.installed_applications(1).path(), "unknown");
  const auto authentication = backend.calls(BackendCall::Authenticate).front();
  EXPECT_EQ(authentication.request_as<::corvane::AuthenticateRequest>().api_key(), "key-2");
}

TEST_F(InventorySenders, WorkstationConfigurationsGoAsCollectedAndNeedOnlyTheApiKey) {
  home.write_configuration(WITHOUT_TEAM);
  start_workstation();
  ASSERT_TRUE(workstation->events->send(record(1)));
  ASSERT_TRUE(workstation->events->send(record(2)));
  std::this_thread::sleep_for(testing::SENDER_SETTLE);
  clock.advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::AddWorkstationConfiguration, 1, 10s));

  const auto request = backend.calls(BackendCall::AddWorkstationConfiguration)
                           .front()
                           .request_as<::corvane::AddWorkstationConfigurationRequest>();
  ASSERT_EQ(request.workstation_configurations_size(), 2);
  EXPECT_EQ(request.workstation_configurations(0).timestamp(), 1u);
  EXPECT_EQ(request.workstation_configurations(1).timestamp(), 2u);
  EXPECT_EQ(request.workstation_configurations(0).team_id(), "t-collected");
  EXPECT_EQ(request.workstation_configurations(0).arch(), "x86_64");
}

struct FailureCase {
  const char* label;
  BackendCall call;
  const char* target;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class InventoryFailures : public InventorySenders, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InventoryFailures, WithoutATokenTheSenderAuthenticatesOnceMoreAndKeepsItsQueue) {
  const auto& c = GetParam();
  testing::LogCapture log;
  backend.set_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "bad key"));
  flush_one(c.call);
  const std::string failure =
      "ERROR " + std::string(c.target) + " Failed to send events to Corvane. \"Failed to get authenticated client.\"";
  ASSERT_TRUE(testing::poll_until([&] { return log.contains(failure); }, 10s, 10ms))
      << ::testing::PrintToString(log.records());
  EXPECT_EQ(backend.count(BackendCall::Authenticate), 2u);
  EXPECT_EQ(backend.count(c.call), 0u);

  backend.set_token("fresh");
  // The flush clock restarts right after the line; the next flush is due one interval after that.
  std::this_thread::sleep_for(testing::SENDER_SETTLE);
  clock.advance(testing::SENDER_INTERVAL);
  EXPECT_TRUE(backend.wait_for_calls(c.call, 1, 10s)) << "the item was kept for the next flush";
}

TEST_P(InventoryFailures, RevokedTokenIsRenewedOnceAfterTheFailedCall) {
  const auto& c = GetParam();
  backend.set_token("revoked");
  ASSERT_TRUE(backends::corvane::get_jwt(backend.url(), "agent-7", "key-1").has_value());
  backend.set_token("renewed");
  backend.queue_answer(c.call, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "token revoked"));
  flush_one(c.call);
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::Authenticate, 2, 10s)) << "the refusal is followed by a new token";
  std::this_thread::sleep_for(testing::SENDER_SETTLE);
  clock.advance(testing::SENDER_INTERVAL);
  ASSERT_TRUE(backend.wait_for_calls(c.call, 2, 10s));
  const auto calls = backend.calls(c.call);
  EXPECT_THAT(calls[0].metadata_values("access_token"), ElementsAre("revoked"));
  EXPECT_THAT(calls[1].metadata_values("access_token"), ElementsAre("renewed"));
  EXPECT_EQ(backend.count(BackendCall::Authenticate), 2u) << "the next flush takes the new token from the cache";
}

TEST_P(InventoryFailures, UnreadableConfigurationMakesNoClient) {
  const auto& c = GetParam();
  testing::LogCapture log;
  home.write_configuration("[1, 2");
  flush_one(c.call);
  const std::string failure =
      "ERROR " + std::string(c.target) + " Failed to send events to Corvane. \"Unable to read configuration\"";
  ASSERT_TRUE(testing::poll_until([&] { return log.contains(failure); }, 10s, 10ms))
      << ::testing::PrintToString(log.records());
  EXPECT_TRUE(backend.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Senders, InventoryFailures,
                         ::testing::Values(FailureCase{"installed_applications",
                                                       BackendCall::AddWorkstationInstalledApplications,
                                                       APPLICATIONS_TARGET},
                                           FailureCase{"workstation_configuration",
                                                       BackendCall::AddWorkstationConfiguration, WORKSTATION_TARGET}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

TEST_F(InventorySenders, InstalledApplicationsWithoutTeamFailBeforeAnythingIsSent) {
  testing::LogCapture log;
  home.write_configuration(WITHOUT_TEAM);
  flush_one(BackendCall::AddWorkstationInstalledApplications);
  const std::string failure = "ERROR " + std::string(APPLICATIONS_TARGET) +
                              " Failed to send events to Corvane. \"Configuration names no structure or team.\"";
  ASSERT_TRUE(testing::poll_until([&] { return log.contains(failure); }, 10s, 10ms))
      << ::testing::PrintToString(log.records());
  EXPECT_EQ(backend.count(BackendCall::AddWorkstationInstalledApplications), 0u);
}

}  // namespace
}  // namespace pelto::tasks

namespace pelto::tasks {
namespace {

// An inventory sender's last flush takes what the hand-over channel holds, without waiting for a collector
// that may sleep for a day, and sends it with the configuration of the set.
TEST_F(InventorySenders, ALastFlushSendsWhatIsHeldAndHandedOverWithTheSetsConfiguration) {
  auto end = std::make_shared<SetEnd>(services::Configuration{"key-set", "s-set", "t-set", false});
  start_applications(end);
  ASSERT_TRUE(applications->events->send(Application{1, "editor", std::nullopt}));
  std::this_thread::sleep_for(testing::SENDER_SETTLE);
  home.write_configuration(R"({"ApiKey":"key-new","Structure":"s-new","Team":"t-new"})");
  // Stopped before the sender's next cycle could take it: it waits in the hand-over channel.
  const auto now = std::chrono::steady_clock::now();
  end->order_last_flush(LastFlush{now, now + 5s});
  ASSERT_TRUE(applications->events->send(Application{2, "viewer", std::nullopt}));
  ASSERT_TRUE(applications->stop->send(true));
  applications->join();

  ASSERT_EQ(backend.count(BackendCall::AddWorkstationInstalledApplications), 1u);
  const auto request = backend.calls(BackendCall::AddWorkstationInstalledApplications)
                           .front()
                           .request_as<::corvane::AddInstalledWorkstationApplicationRequest>();
  EXPECT_EQ(request.structure_id(), "s-set");
  EXPECT_EQ(request.team_id(), "t-set");
  ASSERT_EQ(request.installed_applications_size(), 2);
  EXPECT_EQ(request.installed_applications(1).name(), "viewer");
  EXPECT_EQ(backend.calls(BackendCall::Authenticate).front().request_as<::corvane::AuthenticateRequest>().api_key(),
            "key-set");
  EXPECT_EQ(end->wait(std::chrono::steady_clock::now()), 0u);
}

}  // namespace
}  // namespace pelto::tasks
