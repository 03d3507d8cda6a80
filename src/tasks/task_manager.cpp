#include "tasks/task_manager.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "backends/corvane.h"
#include "base/debug_text.h"
#include "base/logging.h"
#include "tasks/monitored_application_service.h"

namespace pelto::tasks {
namespace {

constexpr const char* TARGET = "pelto::tasks::task_manager";

// Starts `body` on a thread named `name` (at most 15 characters). What escapes the body ends that task only.
template <class Body>
std::optional<TaskHandle> spawn_task(const char* name, Body body) {
  try {
    return TaskHandle(std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      try {
        body();
      } catch (const std::exception& e) {
        log::error(TARGET, "Task {} ended by an error: {}", name, quote_text(e.what()));
      } catch (...) {
        log::error(TARGET, "Task {} ended by an unknown error.", name);
      }
    }));
  } catch (const std::system_error& e) {
    log::error(TARGET, "Failed to start task {}: {}", name, quote_text(e.what()));
    return std::nullopt;
  }
}

// Spawns the pipeline's forwarding task, then its sender, each with a stop receiver of its own.
template <class Item>
void spawn_pipeline(const PipelineTasks<Item>& pipeline, const char* names[2], Pipeline kind,
                    const PeltoSettings& settings, const sync::ShutdownSender& shutdown,
                    const std::shared_ptr<SetEnd>& end, std::vector<TaskHandle>& handles) {
  auto [events_sender, events_receiver] = HandOver<Item>::create(TASK_CHANNEL_CAPACITY);
  auto run = spawn_task(names[0], [task = pipeline.run_task, stop = shutdown.subscribe(),
                                   events = std::move(events_sender), end]() mutable {
    task(std::move(stop), std::move(events), std::move(end));
  });
  if (run) handles.push_back(std::move(*run));
  auto send = spawn_task(names[1], [task = pipeline.send_task, settings, events = std::move(events_receiver),
                                    stop = shutdown.subscribe(), end]() mutable {
    task(std::move(settings), std::move(events), std::move(stop), std::move(end));
  });
  if (!send) return;
  end->expect(kind);
  handles.push_back(std::move(*send));
}

const char* USAGE_TASKS[2] = {"window-task", "window-sender"};
const char* WORKSTATION_TASKS[2] = {"machine-task", "machine-sender"};
const char* APPLICATIONS_TASKS[2] = {"apps-task", "apps-sender"};

}  // namespace

CollectionTasks CollectionTasks::of_agent(const Paths& paths) {
  CollectionTasks tasks;
  tasks.read_configuration = [paths] { return services::ConfigurationService(paths).read_configuration(); };
  tasks.build_settings = [paths] { return PeltoSettings::build(paths); };
  tasks.usage.run_task = [paths](sync::ShutdownReceiver shutdown, ApplicationSessionHandOver::Sender events,
                                 std::shared_ptr<SetEnd> end) {
    ObserverOptions options;
    options.reader = services::make_front_window_reader().reader;
    options.presence = services::make_session_presence_reader();
    options.lookup = [source = tasks::MonitoredApplicationSource{paths, &PeltoSettings::build, std::nullopt}](
                         const CurrentWindow& window) {
      return tasks::lookup_application_id(window, source);
    };
    if (end) {
      options.last_lookup = [source = tasks::MonitoredApplicationSource{paths, &PeltoSettings::build,
                                                                           end->configuration()},
                             end = end.get()](const CurrentWindow& window) {
        const auto flush = end->last_flush();
        const backends::corvane::CallsEndBy bounded(flush ? flush->deadline : std::chrono::steady_clock::now());
        return tasks::lookup_application_id(window, source);
      };
    }
    options.end = std::move(end);
    ObserveCurrentWindowTask::run_task(std::move(shutdown), std::move(events), std::move(options));
  };
  tasks.usage.send_task = [paths](PeltoSettings settings, ApplicationSessionHandOver::Receiver events,
                                  sync::ShutdownReceiver shutdown, std::shared_ptr<SetEnd> end) {
    ObserveCurrentWindowTask::send_task(std::move(settings), std::move(events), std::move(shutdown),
                                        ReportSources::of_machine(paths), {USAGE_SEND_LOOP_INTERVAL}, std::move(end));
  };
  tasks.workstation.run_task = [paths](sync::ShutdownReceiver shutdown, WorkstationConfigurationHandOver::Sender events,
                                       std::shared_ptr<SetEnd>) {
    RetrieveWorkstationConfiguration::run_task(std::move(shutdown), std::move(events), paths);
  };
  tasks.workstation.send_task = [paths](PeltoSettings settings, WorkstationConfigurationHandOver::Receiver events,
                                        sync::ShutdownReceiver shutdown, std::shared_ptr<SetEnd> end) {
    RetrieveWorkstationConfiguration::send_task(std::move(settings), std::move(events), std::move(shutdown), paths,
                                                {INVENTORY_SEND_LOOP_INTERVAL}, std::move(end));
  };
  tasks.applications.run_task = [](sync::ShutdownReceiver shutdown, ApplicationHandOver::Sender events,
                                   std::shared_ptr<SetEnd>) {
    RetrieveApplicationTask::run_task(std::move(shutdown), std::move(events));
  };
  tasks.applications.send_task = [paths](PeltoSettings settings, ApplicationHandOver::Receiver events,
                                         sync::ShutdownReceiver shutdown, std::shared_ptr<SetEnd> end) {
    RetrieveApplicationTask::send_task(std::move(settings), std::move(events), std::move(shutdown), paths,
                                       {INVENTORY_SEND_LOOP_INTERVAL}, std::move(end));
  };
  return tasks;
}

LastFlush last_flush_from_now() {
  const auto now = std::chrono::steady_clock::now();
  return LastFlush{now, now + LAST_FLUSH_TIME_LIMIT};
}

std::shared_ptr<SetEnd> RunningTaskManager::end(LastFlush flush) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  wake_.notify_all();
  auto& handler = state_.task_handler;
  if (!handler || handler->handles.empty()) return nullptr;
  if (!TaskManager::check_connection_state(tasks_)) {
    TaskManager::stop_tasks(handler);
    return nullptr;
  }
  auto end = handler->end;
  TaskManager::stop_tasks(handler, flush);
  return end;
}

std::shared_ptr<RunningTaskManager> TaskManager::start(CollectionTasks tasks) {
  auto manager = std::make_shared<RunningTaskManager>(std::move(tasks));
  // The handle goes at once, which detaches the manager.
  spawn_task("task-manager", [manager] { inner_start(manager); });
  return manager;
}

void TaskManager::inner_start(const std::shared_ptr<RunningTaskManager>& manager) {
  std::unique_lock lock(manager->mutex_);
  while (!manager->ended_) {
    poll(manager->state_, manager->tasks_);
    manager->wake_.wait_for(lock, CONFIGURATION_POLL_INTERVAL, [&] { return manager->ended_; });
  }
}

void TaskManager::poll(TaskManagerState& state, const CollectionTasks& tasks) {
  auto configuration = check_connection_state(tasks);
  if (!configuration) {
    stop_tasks(state.task_handler);
    state.task_handler.reset();
    return;
  }
  const bool running = state.task_handler && !state.task_handler->handles.empty();
  if (running && state.current_configuration && state.current_configuration->equal_to(*configuration)) return;
  // What the old set collected belongs to the configuration it ran with.
  stop_tasks(state.task_handler, last_flush_from_now());
  state.current_configuration = std::move(*configuration);
  auto handler = spawn_tasks(tasks, *state.current_configuration);
  // The old set's stop broadcast closes only now, after the new set was spawned.
  state.task_handler = std::move(handler);
}

std::optional<services::Configuration> TaskManager::check_connection_state(const CollectionTasks& tasks) {
  auto configuration = tasks.read_configuration();
  if (!configuration || !configuration->structure || !configuration->team) return std::nullopt;
  return std::move(*configuration);
}

TaskHandler TaskManager::spawn_tasks(const CollectionTasks& tasks, const services::Configuration& configuration) {
  log::info(TARGET, "Starting tasks.");
  auto [shutdown_sender, creation_receiver] = sync::ShutdownBroadcast::create(SHUTDOWN_CHANNEL_CAPACITY);
  const PeltoSettings settings = tasks.build_settings();
  auto end = std::make_shared<SetEnd>(configuration);
  std::vector<TaskHandle> handles;
  spawn_pipeline(tasks.usage, USAGE_TASKS, Pipeline::Usage, settings, shutdown_sender, end, handles);
  spawn_pipeline(tasks.workstation, WORKSTATION_TASKS, Pipeline::Workstation, settings, shutdown_sender, end, handles);
  spawn_pipeline(tasks.applications, APPLICATIONS_TASKS, Pipeline::Applications, settings, shutdown_sender, end,
                 handles);
  return TaskHandler{std::move(handles), std::move(shutdown_sender), std::move(end)};
}

void TaskManager::stop_tasks(std::optional<TaskHandler>& task_handler, std::optional<LastFlush> flush) {
  if (!task_handler || task_handler->handles.empty()) return;
  log::info(TARGET, "Stopping tasks.");
  // Told before the stop value, which is what the tasks look at.
  if (flush) task_handler->end->order_last_flush(*flush);
  if (auto sent = task_handler->shutdown_sender.send(true); !sent) {
    log::error(TARGET, "Failed to stop tasks... SendError({})", sent.error().value);
  }
  task_handler->handles.clear();
}

}  // namespace pelto::tasks
