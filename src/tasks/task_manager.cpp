#include "tasks/task_manager.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "debug_text.h"
#include "logging.h"
#include "services/monitored_application_service.h"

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
void spawn_pipeline(const PipelineTasks<Item>& pipeline, const char* names[2], const PeltoSettings& settings,
                    const sync::ShutdownSender& shutdown, std::vector<TaskHandle>& handles) {
  auto [events_sender, events_receiver] = HandOver<Item>::create(TASK_CHANNEL_CAPACITY);
  auto run = spawn_task(names[0], [task = pipeline.run_task, stop = shutdown.subscribe(),
                                   events = std::move(events_sender)]() mutable {
    task(std::move(stop), std::move(events));
  });
  if (run) handles.push_back(std::move(*run));
  auto send = spawn_task(names[1], [task = pipeline.send_task, settings, events = std::move(events_receiver),
                                    stop = shutdown.subscribe()]() mutable {
    task(std::move(settings), std::move(events), std::move(stop));
  });
  if (send) handles.push_back(std::move(*send));
}

const char* USAGE_TASKS[2] = {"window-task", "window-sender"};
const char* WORKSTATION_TASKS[2] = {"machine-task", "machine-sender"};
const char* APPLICATIONS_TASKS[2] = {"apps-task", "apps-sender"};

}  // namespace

CollectionTasks CollectionTasks::of_agent(const Paths& paths) {
  CollectionTasks tasks;
  tasks.read_configuration = [paths] { return services::ConfigurationService(paths).read_configuration(); };
  tasks.build_settings = [paths] { return PeltoSettings::build(paths); };
  tasks.usage.run_task = [paths](sync::ShutdownReceiver shutdown, ApplicationSessionHandOver::Sender events) {
    ObserverOptions options;
    options.reader = services::make_front_window_reader().reader;
    options.lookup = [source = services::MonitoredApplicationSource{paths}](const services::CurrentWindow& window) {
      return services::lookup_application_id(window, source);
    };
    ObserveCurrentWindowTask::run_task(std::move(shutdown), std::move(events), std::move(options));
  };
  tasks.usage.send_task = [paths](PeltoSettings settings, ApplicationSessionHandOver::Receiver events,
                                  sync::ShutdownReceiver shutdown) {
    ObserveCurrentWindowTask::send_task(std::move(settings), std::move(events), std::move(shutdown),
                                        ReportSources::of_machine(paths));
  };
  tasks.workstation.run_task = [paths](sync::ShutdownReceiver shutdown, WorkstationConfigurationHandOver::Sender events) {
    RetrieveWorkstationConfiguration::run_task(std::move(shutdown), std::move(events), paths);
  };
  tasks.workstation.send_task = [paths](PeltoSettings settings, WorkstationConfigurationHandOver::Receiver events,
                                        sync::ShutdownReceiver shutdown) {
    RetrieveWorkstationConfiguration::send_task(std::move(settings), std::move(events), std::move(shutdown), paths);
  };
  tasks.applications.run_task = [](sync::ShutdownReceiver shutdown, ApplicationHandOver::Sender events) {
    RetrieveApplicationTask::run_task(std::move(shutdown), std::move(events));
  };
  tasks.applications.send_task = [paths](PeltoSettings settings, ApplicationHandOver::Receiver events,
                                         sync::ShutdownReceiver shutdown) {
    RetrieveApplicationTask::send_task(std::move(settings), std::move(events), std::move(shutdown), paths);
  };
  return tasks;
}

void TaskManager::start(CollectionTasks tasks) {
  // The handle goes at once, which detaches the manager.
  spawn_task("task-manager", [tasks = std::move(tasks)]() mutable { inner_start(std::move(tasks)); });
}

void TaskManager::inner_start(CollectionTasks tasks) {
  TaskManagerState state;
  for (;;) {
    poll(state, tasks);
    std::this_thread::sleep_for(CONFIGURATION_POLL_INTERVAL);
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
  stop_tasks(state.task_handler);
  state.current_configuration = std::move(*configuration);
  auto handler = spawn_tasks(tasks);
  // The old set's stop broadcast closes only now, after the new set was spawned.
  state.task_handler = std::move(handler);
}

std::optional<services::Configuration> TaskManager::check_connection_state(const CollectionTasks& tasks) {
  auto configuration = tasks.read_configuration();
  if (!configuration || !configuration->structure || !configuration->team) return std::nullopt;
  return std::move(*configuration);
}

TaskHandler TaskManager::spawn_tasks(const CollectionTasks& tasks) {
  log::info(TARGET, "Starting tasks.");
  auto [shutdown_sender, creation_receiver] = sync::ShutdownBroadcast::create(SHUTDOWN_CHANNEL_CAPACITY);
  const PeltoSettings settings = tasks.build_settings();
  std::vector<TaskHandle> handles;
  spawn_pipeline(tasks.usage, USAGE_TASKS, settings, shutdown_sender, handles);
  spawn_pipeline(tasks.workstation, WORKSTATION_TASKS, settings, shutdown_sender, handles);
  spawn_pipeline(tasks.applications, APPLICATIONS_TASKS, settings, shutdown_sender, handles);
  return TaskHandler{std::move(handles), std::move(shutdown_sender)};
}

void TaskManager::stop_tasks(std::optional<TaskHandler>& task_handler) {
  if (!task_handler || task_handler->handles.empty()) return;
  log::info(TARGET, "Stopping tasks.");
  if (auto sent = task_handler->shutdown_sender.send(true); !sent) {
    log::error(TARGET, "Failed to stop tasks... SendError({})", sent.error().value);
  }
  task_handler->handles.clear();
}

}  // namespace pelto::tasks
