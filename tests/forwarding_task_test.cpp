#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tasks/collection_pipeline.h"
#include "tasks/observe_current_window_task.h"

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

// Shows "editor" until told otherwise, then "browser".
class TwoWindows final : public services::FrontWindowReader {
 public:
  explicit TwoWindows(std::shared_ptr<std::atomic<bool>> switched) : switched_(std::move(switched)) {}
  std::optional<services::FrontWindow> front_window() override {
    services::FrontWindow front;
    front.app_name = *switched_ ? "browser" : "editor";
    front.app_path = "/usr/bin/" + front.app_name;
    front.width = front.height = 100;
    return front;
  }

 private:
  std::shared_ptr<std::atomic<bool>> switched_;
};

TEST(UsageForwardingTask, ForwardsTheObserversSessionsUntilTheObserverStops) {
  testing::LogCapture log(logging::Level::Debug);
  auto switched = std::make_shared<std::atomic<bool>>(false);
  ObserverOptions options;
  options.reader = std::make_unique<TwoWindows>(switched);
  options.lookup = [](const services::CurrentWindow& left) -> std::optional<std::string> {
    if (left.app_name == "editor") return "app-editor";
    return std::nullopt;
  };
  options.poll_interval = 10ms;
  auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
  auto [events_sender, events_receiver] = ApplicationSessionHandOver::create(TASK_CHANNEL_CAPACITY);
  std::thread task([&, shutdown = std::move(stop_receiver), events = std::move(events_sender)]() mutable {
    ObserveCurrentWindowTask::run_task(std::move(shutdown), std::move(events), std::move(options));
  });

  std::this_thread::sleep_for(50ms);
  *switched = true;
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

}  // namespace
}  // namespace pelto::tasks
