#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/inventory_readers.h"
#include "sender_harness.h"
#include "support/log_capture.h"
#include "tasks/forwarding_task.h"
#include "tasks/observe_current_window_task.h"
#include "tasks/retrieve_application_task.h"
#include "tasks/retrieve_workstation_configuration.h"

namespace pelto::tasks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct Note {
  int n = 0;
  std::string debug_text() const { return "Note { n: " + std::to_string(n) + " }"; }
};

const ForwardingLines LINES{"pelto::tasks::test", "Failed to receive events from test ", logging::Level::Warn,
                            "Test producer ended."};

TEST(ForwardEvents, HandsItemsOverInOrderAndEndsWithTheProducer) {
  testing::LogCapture log(logging::Level::Debug);
  auto [producer_sender, producer_receiver] = sync::UnboundedChannel<Note>::create();
  auto [events_sender, events_receiver] = HandOver<Note>::create(TASK_CHANNEL_CAPACITY);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(producer_sender.send(Note{n}));
  { auto closing = std::move(producer_sender); }

  forward_events<Note>(std::move(producer_receiver), std::move(events_sender), LINES);

  for (int n = 1; n <= 3; ++n) EXPECT_EQ(events_receiver.recv()->n, n);
  EXPECT_FALSE(events_receiver.recv().has_value()) << "the hand-over channel closes with the task";
  EXPECT_THAT(log.records(), ElementsAre("DEBUG pelto::tasks::test Received event Note { n: 1 }",
                                         "DEBUG pelto::tasks::test Received event Note { n: 2 }",
                                         "DEBUG pelto::tasks::test Received event Note { n: 3 }",
                                         "WARN pelto::tasks::test Test producer ended."));
}

TEST(ForwardEvents, ClosedHandOverDropsEachItemAndGoesOn) {
  testing::LogCapture log(logging::Level::Debug);
  auto [producer_sender, producer_receiver] = sync::UnboundedChannel<Note>::create();
  auto [events_sender, events_receiver] = HandOver<Note>::create(TASK_CHANNEL_CAPACITY);
  { auto gone = std::move(events_receiver); }
  ASSERT_TRUE(producer_sender.send(Note{1}));
  ASSERT_TRUE(producer_sender.send(Note{2}));
  { auto closing = std::move(producer_sender); }

  forward_events<Note>(std::move(producer_receiver), std::move(events_sender), LINES);

  EXPECT_THAT(log.records(),
              ElementsAre("ERROR pelto::tasks::test Failed to receive events from test SendError { .. }",
                          "ERROR pelto::tasks::test Failed to receive events from test SendError { .. }",
                          "WARN pelto::tasks::test Test producer ended."));
}

// Shows "editor" for the first two samples, then "browser".
class TwoWindows final : public services::FrontWindowReader {
 public:
  std::optional<services::FrontWindow> front_window() override {
    services::FrontWindow front;
    front.app_name = ++samples_ > 2 ? "browser" : "editor";
    front.app_path = "/usr/bin/" + front.app_name;
    front.width = front.height = 100;
    return front;
  }

 private:
  int samples_ = 0;
};

TEST(UsageForwardingTask, ForwardsTheObserversSessionsUntilTheObserverStops) {
  testing::LogCapture log(logging::Level::Debug);
  ObserverOptions options;
  options.reader = std::make_unique<TwoWindows>();
  options.lookup = [](const CurrentWindow& left) -> std::optional<std::string> {
    if (left.app_name == "editor") return "app-editor";
    return std::nullopt;
  };
  options.poll_interval = 10ms;
  auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
  auto [events_sender, events_receiver] = ApplicationSessionHandOver::create(TASK_CHANNEL_CAPACITY);
  std::thread task([&, shutdown = std::move(stop_receiver), events = std::move(events_sender)]() mutable {
    ObserveCurrentWindowTask::run_task(std::move(shutdown), std::move(events), std::move(options));
  });

  const auto session = events_receiver.recv();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->application_id, "app-editor");
  EXPECT_EQ(session->current_window.app_name, "editor");

  ASSERT_TRUE(stop_sender.send(true));
  task.join();
  EXPECT_FALSE(events_receiver.recv().has_value());
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), "INFO pelto::tasks::observe_current_window_task Current Window Service task starting.");
  EXPECT_EQ(records.back(), "INFO pelto::tasks::observe_current_window_task Stopping Current Window Service.");
  EXPECT_EQ(log.count("DEBUG pelto::tasks::observe_current_window_task Received event " + session->debug_text()), 1u);
}

constexpr const char* APPLICATIONS_TARGET = "pelto::tasks::retrieve_application_task";
constexpr const char* WORKSTATION_TARGET = "pelto::tasks::retrieve_workstation_configuration";

services::ApplicationService listing(std::vector<services::InstalledApplicationInfo> applications) {
  auto lister = std::make_unique<testing::FakeApplicationsLister>();
  lister->applications = std::move(applications);
  return services::ApplicationService(std::move(lister));
}

TEST(ApplicationForwardingTask, EndsWithItsWarningWhenTheCollectorEnds) {
  testing::LogCapture log(logging::Level::Debug);
  auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
  auto [events_sender, events_receiver] = ApplicationHandOver::create(TASK_CHANNEL_CAPACITY);
  ASSERT_TRUE(stop_sender.send(true));
  RetrieveApplicationTask::run_task(std::move(stop_receiver), std::move(events_sender), listing({{"editor", {}}}));
  EXPECT_FALSE(events_receiver.recv().has_value());
  EXPECT_THAT(log.records(),
              ElementsAre("INFO pelto::tasks::retrieve_application_task Application Service task starting.",
                          "WARN pelto::tasks::retrieve_application_task Application Service task has failed. Restarting"));
}

TEST(ApplicationForwardingTask, ClosedHandOverNamesTheApplicationService) {
  testing::LogCapture log;
  auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
  auto [events_sender, events_receiver] = ApplicationHandOver::create(TASK_CHANNEL_CAPACITY);
  { auto gone = std::move(events_receiver); }
  // The collector sleeps for a day after its listing, so the task outlives the test.
  std::thread([shutdown = std::move(stop_receiver), events = std::move(events_sender)]() mutable {
    RetrieveApplicationTask::run_task(std::move(shutdown), std::move(events), listing({{"editor", {}}, {"viewer", {}}}));
  }).detach();
  const std::string closed = "ERROR " + std::string(APPLICATIONS_TARGET) +
                             " Failed to receive events from application service SendError { .. }";
  EXPECT_TRUE(testing::poll_until([&] { return log.count(closed) == 2; }, 10s, 10ms))
      << ::testing::PrintToString(log.records());
}

// Builds records that carry the configuration the collector was given.
class EchoWorkstation final : public services::OsWorkstationConfigurationService {
 public:
  explicit EchoWorkstation(services::Configuration configuration) : configuration_(std::move(configuration)) {}
  services::WorkstationConfiguration build() override {
    services::WorkstationConfiguration record;
    record.structure_id = *configuration_.structure;
    record.team_id = *configuration_.team;
    return record;
  }

 private:
  services::Configuration configuration_;
};

WorkstationServiceFactory echo_factory() {
  return [](PeltoSettings, services::Configuration configuration) {
    return std::make_unique<EchoWorkstation>(std::move(configuration));
  };
}

TEST(WorkstationForwardingTask, ConfigurationWithoutBothIdsEndsTheTaskAtOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"unreadable", "{"},
      {"without structure", R"({"ApiKey":"key-1","Team":"t-1"})"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    testing::LogCapture log;
    testing::SenderHome home;
    home.write_configuration(text);
    auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
    auto [events_sender, events_receiver] = WorkstationConfigurationHandOver::create(TASK_CHANNEL_CAPACITY);
    RetrieveWorkstationConfiguration::run_task(std::move(stop_receiver), std::move(events_sender), home.paths,
                                               echo_factory());
    EXPECT_FALSE(events_receiver.recv().has_value()) << "the hand-over channel is closed";
    EXPECT_THAT(log.records(),
                ElementsAre("INFO " + std::string(WORKSTATION_TARGET) + " Machine configuration task starting.",
                            "ERROR " + std::string(WORKSTATION_TARGET) +
                                " Failed to read configuration for machine configuration task.",
                            "INFO " + std::string(WORKSTATION_TARGET) + " Stopping machine configuration task."));
  }
}

TEST(WorkstationForwardingTask, RecordsCarryTheConfigurationReadWhenTheTaskStarted) {
  testing::SenderHome home;
  home.write_configuration(R"({"ApiKey":"key-1","Structure":"s-1","Team":"t-1"})");
  auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
  auto [events_sender, events_receiver] = WorkstationConfigurationHandOver::create(TASK_CHANNEL_CAPACITY);
  // The collector sleeps 900 s after its first build, so the task outlives the test.
  std::thread([paths = home.paths, shutdown = std::move(stop_receiver), events = std::move(events_sender)]() mutable {
    RetrieveWorkstationConfiguration::run_task(std::move(shutdown), std::move(events), paths, echo_factory());
  }).detach();
  const auto record = events_receiver.recv();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->structure_id, "s-1");
  EXPECT_EQ(record->team_id, "t-1");
}

}  // namespace
}  // namespace pelto::tasks
