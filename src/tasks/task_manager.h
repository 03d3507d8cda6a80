#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/result.h"
#include "services/configuration_service.h"
#include "services/settings.h"
#include "sync/shutdown.h"
#include "tasks/batching_sender.h"
#include "tasks/observe_current_window_task.h"
#include "tasks/retrieve_application_task.h"
#include "tasks/retrieve_workstation_configuration.h"
#include "tasks/set_end.h"

namespace pelto::tasks {

inline constexpr std::chrono::seconds CONFIGURATION_POLL_INTERVAL{3};
inline constexpr std::size_t SHUTDOWN_CHANNEL_CAPACITY = 64;

// A spawned task's thread; releasing the handle lets the task run on by itself.
class TaskHandle {
 public:
  explicit TaskHandle(std::thread thread) : thread_(std::move(thread)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    release();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~TaskHandle() { release(); }

 private:
  void release() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
};

// One running set of collection tasks: their handles in spawn order, the sending end of their stop broadcast
// and what the set and its stopper share of its end.
struct TaskHandler {
  std::vector<TaskHandle> handles;
  sync::ShutdownSender shutdown_sender;
  std::shared_ptr<SetEnd> end;
};

// The forwarding task and the batching sender of one pipeline; both are given the set's end.
template <class Item>
struct PipelineTasks {
  std::function<void(sync::ShutdownReceiver shutdown, typename HandOver<Item>::Sender events,
                     std::shared_ptr<SetEnd> end)>
      run_task;
  std::function<void(PeltoSettings settings, typename HandOver<Item>::Receiver events, sync::ShutdownReceiver shutdown,
                     std::shared_ptr<SetEnd> end)>
      send_task;
};

// What the task manager reads and the six tasks it starts; tests hand in stand-ins.
struct CollectionTasks {
  std::function<Result<services::Configuration>()> read_configuration;
  std::function<PeltoSettings()> build_settings;
  PipelineTasks<ApplicationSession> usage;
  PipelineTasks<services::WorkstationConfiguration> workstation;
  PipelineTasks<services::application_service::Application> applications;

  // The agent's own tasks, over the files under `paths`.
  static CollectionTasks of_agent(const Paths& paths);
};

// The state that the task manager's loop keeps from one poll to the next.
struct TaskManagerState {
  std::optional<services::Configuration> current_configuration;  // accepted at the last start of tasks
  std::optional<TaskHandler> task_handler;
};

// The task manager's loop as the agent's end reaches it.
class RunningTaskManager {
 public:
  explicit RunningTaskManager(CollectionTasks tasks) : tasks_(std::move(tasks)) {}

  // Ends the loop for good, after the poll in progress if any, and stops the running set: with a last
  // flush in the configuration it was started with when the configuration is still usable, else dropping
  // what the set holds. Gives the set's end to wait for; none when there is nothing to send.
  std::shared_ptr<SetEnd> end(LastFlush flush);

 private:
  friend class TaskManager;
  const CollectionTasks tasks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  TaskManagerState state_;
};

// Keeps one set of collection tasks running while the configuration names a structure and a team.
class TaskManager {
 public:
  // Runs inner_start on a detached thread and returns at once.
  static std::shared_ptr<RunningTaskManager> start(CollectionTasks tasks);
  // Polls the configuration every CONFIGURATION_POLL_INTERVAL until the agent ends it.
  static void inner_start(const std::shared_ptr<RunningTaskManager>& manager);
  // One poll of inner_start: stops, starts or restarts the set as the configuration asks. A set that is
  // replaced for another usable configuration sends what it holds first; one whose configuration turned
  // unusable drops it.
  static void poll(TaskManagerState& state, const CollectionTasks& tasks);
  // The configuration when it can be read and names both a structure and a team.
  static std::optional<services::Configuration> check_connection_state(const CollectionTasks& tasks);
  // A set that runs with that configuration.
  static TaskHandler spawn_tasks(const CollectionTasks& tasks, const services::Configuration& configuration);
  // Signals the set to stop, after a last flush when one is given, and lets go of its tasks without waiting;
  // nothing when no set runs.
  static void stop_tasks(std::optional<TaskHandler>& task_handler, std::optional<LastFlush> flush = std::nullopt);
};

// The last flush of a stop now: the open session ends now, every send within LAST_FLUSH_TIME_LIMIT.
LastFlush last_flush_from_now();

}  // namespace pelto::tasks
