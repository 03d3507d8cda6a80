#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "paths.h"
#include "result.h"
#include "services/configuration_service.h"
#include "settings.h"
#include "sync/shutdown.h"
#include "tasks/collection_pipeline.h"
#include "tasks/observe_current_window_task.h"
#include "tasks/retrieve_application_task.h"
#include "tasks/retrieve_workstation_configuration.h"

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

// One running set of collection tasks: their handles in spawn order and the sending end of their stop broadcast.
struct TaskHandler {
  std::vector<TaskHandle> handles;
  sync::ShutdownSender shutdown_sender;
};

// The forwarding task and the batching sender of one pipeline.
template <class Item>
struct PipelineTasks {
  std::function<void(sync::ShutdownReceiver shutdown, typename HandOver<Item>::Sender events)> run_task;
  std::function<void(PeltoSettings settings, typename HandOver<Item>::Receiver events, sync::ShutdownReceiver shutdown)>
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

// Keeps one set of collection tasks running while the configuration names a structure and a team.
class TaskManager {
 public:
  // Runs inner_start on a detached thread and returns at once.
  static void start(CollectionTasks tasks);
  // Polls the configuration every CONFIGURATION_POLL_INTERVAL, for ever.
  [[noreturn]] static void inner_start(CollectionTasks tasks);
  // One poll of inner_start: stops, starts or restarts the set as the configuration asks.
  static void poll(TaskManagerState& state, const CollectionTasks& tasks);
  // The configuration when it can be read and names both a structure and a team.
  static std::optional<services::Configuration> check_connection_state(const CollectionTasks& tasks);
  static TaskHandler spawn_tasks(const CollectionTasks& tasks);
  // Signals the set to stop and lets go of its tasks without waiting; nothing when no set runs.
  static void stop_tasks(std::optional<TaskHandler>& task_handler);
};

}  // namespace pelto::tasks
