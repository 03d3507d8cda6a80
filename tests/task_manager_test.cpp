/*
 * Tests TaskManager, which polls a configuration and keeps a set of six collection tasks running
 * while it is usable: three pipelines, each a forwarding task and a sender joined by a hand-over
 * channel. StandInTasks replaces the real tasks and records their starts, the stop values they
 * see, whether a last flush was ordered, and their ends. Parameterised cases feed a sequence of
 * configurations to TaskManager::poll and check the log lines and how many sets started, stopped
 * and flushed. Further tests check how spawn_tasks wires each pipeline, that a stop reaches tasks
 * after the handler is released, and how end stops the loop.
 */
#include "tasks/task_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace pelto::tasks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using services::Configuration;

// Log records compared word for word with what LogCapture returns.
constexpr const char* STARTING = "INFO pelto::tasks::task_manager Starting tasks.";
constexpr const char* STOPPING = "INFO pelto::tasks::task_manager Stopping tasks.";
// Logged when the stop value finds no receiver, because every task of the set has already ended.
constexpr const char* STOP_FAILED = "ERROR pelto::tasks::task_manager Failed to stop tasks... SendError(true)";
// Three pipelines with a forwarding task and a sender each.
constexpr std::size_t TASKS_PER_SET = 6;

// Stand-ins for the six tasks: each counts its start, then waits for a stop value, or ends at once.
class StandInTasks {
 public:
  // The tasks are detached: wait until every task spawned so far has ended before they lose their object.
  ~StandInTasks() {
    // The five-second bound keeps a hung task from hanging the whole test run.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] {
      // Each set started six tasks, so all are done only when both counts reach sets_ * 6.
      return started_.size() == static_cast<std::size_t>(sets_) * TASKS_PER_SET && ended_ == started_.size();
    });
  }

  // read_configuration is the test's own; every other entry is replaced by a recorder.
  CollectionTasks tasks(std::function<Result<Configuration>()> read_configuration) {
    CollectionTasks tasks;
    tasks.read_configuration = std::move(read_configuration);
    tasks.build_settings = [this] {
      // build_settings runs once per started set, so sets_ counts sets, and each set gets the
      // distinct agent id "agent-N".
      const int set = ++sets_;
      return PeltoSettings{SystemId{"user", "local", "agent-" + std::to_string(set), "ws"}, "https://backend.test"};
    };
    tasks.usage.run_task = [this](sync::ShutdownReceiver stop, ApplicationSessionHandOver::Sender,
                                  std::shared_ptr<SetEnd> end) { run("usage forwarding", stop, end); };
    tasks.usage.send_task = [this](PeltoSettings, ApplicationSessionHandOver::Receiver, sync::ShutdownReceiver stop,
                                   std::shared_ptr<SetEnd> end) { run("usage sender", stop, end); };
    tasks.workstation.run_task = [this](sync::ShutdownReceiver stop, WorkstationConfigurationHandOver::Sender,
                                        std::shared_ptr<SetEnd> end) { run("workstation forwarding", stop, end); };
    tasks.workstation.send_task = [this](PeltoSettings, WorkstationConfigurationHandOver::Receiver,
                                         sync::ShutdownReceiver stop,
                                         std::shared_ptr<SetEnd> end) { run("workstation sender", stop, end); };
    tasks.applications.run_task = [this](sync::ShutdownReceiver stop, ApplicationHandOver::Sender,
                                         std::shared_ptr<SetEnd> end) { run("applications forwarding", stop, end); };
    tasks.applications.send_task = [this](PeltoSettings, ApplicationHandOver::Receiver, sync::ShutdownReceiver stop,
                                          std::shared_ptr<SetEnd> end) { run("applications sender", stop, end); };
    return tasks;
  }

  void end_at_once() { end_at_once_ = true; }
  int sets() const { return sets_; }

  // Waits until `started` tasks have started and `stopped` of them saw a stop value (and `ended` have ended).
  bool wait_for(std::size_t started, std::size_t stopped, std::size_t ended) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      return started_.size() == started && stopped_ == stopped && ended_ == ended;
    });
  }

  std::map<std::string, int> started_counts() {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> counts;
    for (const auto& name : started_) ++counts[name];
    return counts;
  }

 private:
  // Records the start and the set's end first, then either waits for a stop value or ends at once.
  void run(const std::string& name, sync::ShutdownReceiver& stop, const std::shared_ptr<SetEnd>& end) {
    note([&] {
      started_.push_back(name);
      // Keeps the shared end alive so tests can compare it with what the manager returned.
      ends_.push_back(end);
    });
    {
      // Released before the end is noted, so that a stop sent after it finds no receiver.
      auto receiver = std::move(stop);
      // Polling every millisecond, a stopped task notices within a few milliseconds.
      if (!end_at_once_) {
        while (!sync::should_stop(receiver)) std::this_thread::sleep_for(1ms);
        // What the stopper ordered is told before the stop value.
        note([&] {
          ++stopped_;
          // Counted only when the stopper ordered a last flush on the set's end.
          if (end->last_flush()) ++flushing_;
        });
      }
    }
    // Noted after the receiver's scope has closed, so a task counted as ended holds no receiver.
    note([&] { ++ended_; });
  }

  template <class Change>
  void note(Change change) {
    // Notified under the lock, so that the destructor cannot finish while a task still touches the object.
    std::lock_guard lock(mutex_);
    // Each change is made and announced under the same lock that wait_for and the destructor hold.
    change();
    changed_.notify_all();
  }

  // Atomic because build_settings may run on the manager's thread while the test reads sets().
  std::atomic<int> sets_{0};
  // Read by task threads while the test may still set it.
  std::atomic<bool> end_at_once_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::size_t stopped_ = 0;
  // Counts tasks, not sets: a flushed set adds six.
  std::size_t flushing_ = 0;
  std::size_t ended_ = 0;
  // One entry per started task, in start order.
  std::vector<std::shared_ptr<SetEnd>> ends_;

 public:
  // Tasks that were stopped with a last flush ordered.
  std::size_t flushing() {
    std::lock_guard lock(mutex_);
    return flushing_;
  }
  // The set's end that each task was given, in start order.
  std::vector<std::shared_ptr<SetEnd>> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
};

// A configuration with a key, structure and team present, and unmanaged by default.
Result<Configuration> usable(std::string key, std::string structure = "s-1", std::string team = "t-1",
                             bool managed = false) {
  return Configuration{std::move(key), std::move(structure), std::move(team), managed};
}
const Result<Configuration> UNREADABLE = fail("Failed to read configuration file. Wrong JSON format.");
// A readable configuration without a team or without a structure counts as unusable, like an
// unreadable one.
const Result<Configuration> WITHOUT_TEAM = Configuration{"key-1", "s-1", std::nullopt, false};
const Result<Configuration> WITHOUT_STRUCTURE = Configuration{"key-1", std::nullopt, "t-1", false};

// What read_configuration returns for one poll and the exact log lines that poll must produce.
struct Poll {
  Result<Configuration> configuration;
  std::vector<std::string> lines;
};

// Expected totals for a whole sequence of polls.
struct Case {
  const char* label;
  std::vector<Poll> polls;
  int sets;             // sets started in all
  int stopped_sets;     // sets that got the stop value
  bool tasks_end_at_once = false;
  int flushed_sets = 0;  // of those, sets whose stop ordered a last flush
};

// Lets gtest print a case by its label instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class TaskManagerPolls : public ::testing::TestWithParam<Case> {};

TEST_P(TaskManagerPolls, StartsStopsAndRestartsAsTheConfigurationSays) {
  const Case& c = GetParam();
  testing::LogCapture log;
  StandInTasks stand_ins;
  if (c.tasks_end_at_once) stand_ins.end_at_once();
  std::size_t next = 0;
  // The reader reads next by reference, so each poll sees the configuration the loop has just
  // moved to.
  const auto tasks = stand_ins.tasks([&] { return c.polls[next].configuration; });
  TaskManagerState state;

  for (next = 0; next < c.polls.size(); ++next) {
    SCOPED_TRACE("poll " + std::to_string(next + 1));
    // Cleared before each poll, so the expected lines belong to that poll alone.
    log.clear();
    TaskManager::poll(state, tasks);
    EXPECT_THAT(log.records(), ElementsAreArray(c.polls[next].lines));
    // Every task of every set started so far has run (and, when they end at once, ended) before the next poll.
    const auto started = static_cast<std::size_t>(stand_ins.sets()) * TASKS_PER_SET;
    // Tasks that end at once are waited for, so a later stop finds no receiver and logs
    // STOP_FAILED. Otherwise a short sleep lets the tasks start.
    if (c.tasks_end_at_once) {
      ASSERT_TRUE(stand_ins.wait_for(started, 0, started));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(stand_ins.sets(), c.sets);
  const auto started = static_cast<std::size_t>(c.sets) * TASKS_PER_SET;
  if (!c.tasks_end_at_once) {
    const auto stopped = static_cast<std::size_t>(c.stopped_sets) * TASKS_PER_SET;
    // A stopped set's tasks both see the stop and end, hence the same count for both.
    EXPECT_TRUE(stand_ins.wait_for(started, stopped, stopped)) << "each task of a stopped set gets the stop value";
    EXPECT_EQ(stand_ins.flushing(), static_cast<std::size_t>(c.flushed_sets) * TASKS_PER_SET)
        << "a set replaced for another usable configuration sends what it holds; an unusable one drops it";
  }
  // Each of the six task names started once per set.
  for (const auto& [name, count] : stand_ins.started_counts()) EXPECT_EQ(count, c.sets) << name;
  if (state.task_handler) (void)state.task_handler->shutdown_sender.send(true);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TaskManagerPolls,
    ::testing::Values(
        Case{"usable at start", {{usable("key-1"), {STARTING}}}, 1, 0},
        Case{"unreadable at start", {{UNREADABLE, {}}, {UNREADABLE, {}}}, 0, 0},
        Case{"without team or structure at start", {{WITHOUT_TEAM, {}}, {WITHOUT_STRUCTURE, {}}}, 0, 0},
        Case{"unchanged", {{usable("key-1"), {STARTING}}, {usable("key-1"), {}}, {usable("key-1"), {}}}, 1, 0},
        Case{"key change restarts",
             {{usable("key-1"), {STARTING}}, {usable("key-2"), {STOPPING, STARTING}}},
             2,
             1,
             false,
             1},
        Case{"team change restarts",
             {{usable("key-1"), {STARTING}}, {usable("key-1", "s-1", "t-2"), {STOPPING, STARTING}}},
             2,
             1,
             false,
             1},
        Case{"team lost stops once",
             {{usable("key-1"), {STARTING}}, {WITHOUT_TEAM, {STOPPING}}, {WITHOUT_TEAM, {}}, {UNREADABLE, {}}},
             1,
             1},
        Case{"team back starts again",
             {{usable("key-1"), {STARTING}}, {WITHOUT_TEAM, {STOPPING}}, {usable("key-1"), {STARTING}}},
             2,
             1},
        Case{"empty ids count as present", {{usable("key-1", "", ""), {STARTING}}}, 1, 0},
        Case{"managed copy of the same values", {{usable("key-1"), {STARTING}}, {usable("key-1", "s-1", "t-1", true), {}}},
             1,
             0},
        Case{"stop when every task has ended",
             {{usable("key-1"), {STARTING}}, {usable("key-2"), {STOPPING, STOP_FAILED, STARTING}}},
             2,
             0,
             true},
        Case{"unusable when every task has ended",
             {{usable("key-1"), {STARTING}}, {UNREADABLE, {STOPPING, STOP_FAILED}}, {UNREADABLE, {}}},
             1,
             0,
             true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      // gtest names allow only letters, digits and underscores, so "usable at start" becomes
      // usable_at_start.
      for (const char* p = info.param.label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Stand-in pair for one pipeline: the forwarding task hands one item over, the sender takes it and keeps
// the settings it was given.
template <class Item>
struct Wiring {
  // Promises held by shared pointers survive the copies made of the task lambdas and let the test
  // wait for each value.
  std::shared_ptr<std::promise<Item>> received = std::make_shared<std::promise<Item>>();
  std::shared_ptr<std::promise<PeltoSettings>> settings = std::make_shared<std::promise<PeltoSettings>>();

  std::shared_ptr<std::promise<std::shared_ptr<SetEnd>>> end = std::make_shared<std::promise<std::shared_ptr<SetEnd>>>();

  // The forwarding task sends one item; the sender records its settings and the set's end, then
  // blocks until that item arrives.
  PipelineTasks<Item> tasks(Item item) const {
    return {[item](sync::ShutdownReceiver, typename HandOver<Item>::Sender events, std::shared_ptr<SetEnd>) {
              (void)events.send(item);
            },
            [received = received, settings = settings, end = end](
                PeltoSettings given, typename HandOver<Item>::Receiver events, sync::ShutdownReceiver,
                std::shared_ptr<SetEnd> set_end) {
              settings->set_value(std::move(given));
              end->set_value(std::move(set_end));
              // recv is dereferenced without a check, so the forwarding task's send must reach
              // this channel.
              received->set_value(*events.recv());
            }};
  }
};

TEST(TaskManagerSpawn, EachPipelinesTasksShareTheirChannelAndTheSettingsBuiltForTheSet) {
  Wiring<ApplicationSession> usage;
  Wiring<services::WorkstationConfiguration> workstation;
  Wiring<services::application_service::Application> applications;
  services::WorkstationConfiguration record;
  record.id = "ws-record";
  CollectionTasks tasks;
  tasks.read_configuration = [] { return usable("key-1"); };
  tasks.build_settings = [] { return PeltoSettings{SystemId{"u", "l", "agent-9", "w"}, "https://backend.test"}; };
  tasks.usage = usage.tasks(ApplicationSession{"app-1", {}, 5});
  tasks.workstation = workstation.tasks(record);
  tasks.applications = applications.tasks({7, "editor", std::nullopt});

  // The team "t-7" appears only in this configuration, not in the reader's, so the end must carry
  // the one passed to spawn_tasks.
  auto handler = TaskManager::spawn_tasks(tasks, usable("key-1", "s-1", "t-7").value());
  // Six handles: two tasks for each of the three pipelines.
  EXPECT_EQ(handler.handles.size(), TASKS_PER_SET);
  EXPECT_EQ(usage.received->get_future().get().application_id, "app-1");
  EXPECT_EQ(workstation.received->get_future().get().id, "ws-record");
  EXPECT_EQ(applications.received->get_future().get().name, "editor");
  for (auto* settings : {usage.settings.get(), workstation.settings.get(), applications.settings.get()}) {
    // All three senders get settings from one build_settings call for the set.
    EXPECT_EQ(settings->get_future().get().system_id.agent_id, "agent-9");
  }
  // One end for the set, with the configuration it was started with.
  for (auto* end : {usage.end.get(), workstation.end.get(), applications.end.get()}) {
    const auto given = end->get_future().get();
    // Every pipeline shares the handler's own end object, not copies of it.
    EXPECT_EQ(given, handler.end);
    EXPECT_EQ(given->configuration().team, "t-7");
  }
}

TEST(TaskManagerStop, StopValueReachesEveryTaskAlthoughTheSenderIsReleasedRightAfter) {
  testing::LogCapture log;
  StandInTasks stand_ins;
  TaskManagerState state;
  std::size_t poll = 0;
  // A usable configuration, then one without a team, which must stop the set.
  const Result<Configuration> sequence[] = {usable("key-1"), WITHOUT_TEAM};
  const auto tasks = stand_ins.tasks([&] { return sequence[poll]; });
  TaskManager::poll(state, tasks);
  // All six must be running before the stop, or the stop could be missed.
  ASSERT_TRUE(stand_ins.wait_for(TASKS_PER_SET, 0, 0));
  poll = 1;
  TaskManager::poll(state, tasks);
  EXPECT_FALSE(state.task_handler.has_value()) << "the handler is released, closing the broadcast";
  // The stop is still delivered to all six tasks even though the handler holding the sender is
  // already gone.
  EXPECT_TRUE(stand_ins.wait_for(TASKS_PER_SET, TASKS_PER_SET, TASKS_PER_SET));
  EXPECT_THAT(log.records(), ElementsAre(STARTING, STOPPING));
}

// The agent's end stops the loop and the running set: with a last flush while the configuration is usable,
// dropping what the set holds once it is not; no poll comes after.
TEST(TaskManagerEnd, StopsTheLoopAndTheRunningSetWithALastFlushOnlyWhileTheConfigurationServes) {
  struct Row {
    const char* label;
    bool usable_at_end;
  };
  // A configuration that is still usable at the end orders a last flush; an unusable one drops
  // what the set holds.
  for (const auto& row : {Row{"usable", true}, Row{"unusable", false}}) {
    SCOPED_TRACE(row.label);
    StandInTasks stand_ins;
    std::atomic<int> reads{0};
    std::atomic<bool> usable_now{true};
    // TaskManager::start runs the poll loop itself; reads counts every poll it makes.
    auto manager = TaskManager::start(stand_ins.tasks([&]() -> Result<Configuration> {
      ++reads;
      return usable_now ? usable("key-1") : WITHOUT_TEAM;
    }));
    ASSERT_TRUE(stand_ins.wait_for(TASKS_PER_SET, 0, 0));
    // Changed only after the set is running, so the end, not a poll, decides whether the set is
    // still usable.
    usable_now = row.usable_at_end;
    const auto flush = last_flush_from_now();
    const auto end = manager->end(flush);
    ASSERT_TRUE(stand_ins.wait_for(TASKS_PER_SET, TASKS_PER_SET, TASKS_PER_SET));
    // Six flushing tasks means the whole set got the order.
    EXPECT_EQ(stand_ins.flushing(), row.usable_at_end ? TASKS_PER_SET : 0u);
    if (row.usable_at_end) {
      ASSERT_NE(end, nullptr);
      // The returned end is the same object every task of the set was given.
      EXPECT_EQ(end, stand_ins.ends().front());
      ASSERT_TRUE(end->last_flush().has_value());
      // The order carries the deadline passed to end unchanged.
      EXPECT_EQ(end->last_flush()->deadline, flush.deadline);
    } else {
      EXPECT_EQ(end, nullptr);
    }
    const int reads_at_end = reads;
    // Waiting longer than one poll interval would let any leftover poll show up in reads.
    std::this_thread::sleep_for(CONFIGURATION_POLL_INTERVAL + 500ms);
    EXPECT_EQ(reads, reads_at_end) << "a poll came after the end";
    // A single set means no restart followed the end.
    EXPECT_EQ(stand_ins.sets(), 1);
  }
}

TEST(TaskManagerEnd, WithoutARunningSetThereIsNothingToWaitFor) {
  StandInTasks stand_ins;
  auto manager = TaskManager::start(stand_ins.tasks([] { return UNREADABLE; }));
  // Enough time for the first polls, which never start a set.
  std::this_thread::sleep_for(50ms);
  // No set was ever started, so end returns no set's end to wait for.
  EXPECT_EQ(manager->end(last_flush_from_now()), nullptr);
}

}  // namespace
}  // namespace pelto::tasks
