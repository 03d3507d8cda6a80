#include <chrono>
#include <cstdio>

#include <grpc/grpc.h>

#include "agent/agent_end.h"
#include "window/corvane_window.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/process_lifetime.h"
#include "base/resource_limits.h"
#include "server/extension_server.h"
#include "services/configuration_service.h"
#include "services/platform.h"
#include "services/system_service.h"
#include "shell/gl_environment.h"
#include "tasks/task_manager.h"

namespace {

constexpr const char* TARGET = "pelto";

// How late gRPC's own timers may fire: its deadlines, backoffs and keep-alives are seconds long. Its timer
// threads keep their timers in shards (two for each processor), and each shard wakes its thread once a
// second at a moment of its own, even with no timer in it; with this slack the kernel may serve the shards
// whose moments lie close together with one wakeup.
constexpr std::chrono::milliseconds GRPC_TIMER_SLACK{500};

[[noreturn]] void stop(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  pelto::end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelto;
  prepare_process();

  (void)raise_descriptor_limit();
  // Changing the environment is safe only while no other thread reads it.
  (void)shell::keep_off_gl();
  auto logger = logging::make_logger();

  auto paths = Paths::from_environment();
  if (!paths) stop(paths.error());
  const services::ConfigurationService configuration_service(*paths);
  // Another user could read a log folder of theirs, or lead its file elsewhere: the console logs alone then.
  const auto log_folder = configuration_service.check_log_folder();
  if (log_folder) {
    auto log_file = configuration_service.get_log_file_path();
    if (!log_file) stop(log_file.error());
    if (auto added = logging::add_file_channel(*logger, *log_file); !added) {
      stop("Cannot open agent log file: " + added.error());
    }
  }
  logging::install(logger);
  if (!log_folder) log::error(TARGET, "{}", log_folder.error());

  // A later start for the same user hands itself to the running agent and ends here, before any task.
  if (!CorvaneWindow::first_instance(*paths, std::vector<std::string>(argv, argv + argc))) end_process(0);

  const services::SystemService system_service(*paths);
  log::info(TARGET, "{}", system_service.get_system_infos().debug_text());
  log::info(TARGET, "{}", system_service.get_system_ids().debug_text());

  services::setup_autostart(*paths);
  // Before the collection starts, which reads the front window through that source.
  services::prepare_front_window_source(*paths);

  // Lives as long as the process, which only ends through it or through a stop of start-up.
  static AgentEnd ending;
  ending.watch_signals();
  ending.set_tasks(tasks::TaskManager::start(tasks::CollectionTasks::of_agent(*paths)));

  auto application = [&] {
    // gRPC's threads take the slack of the thread that starts gRPC (its timer threads) or makes the first
    // channel or server (its event engine's): gRPC is started here for the life of the process, before any
    // task can call the backend, and the bridge's server or the page's client comes first. The collection
    // tasks started above keep their intervals exact.
    const TimerSlack slack(GRPC_TIMER_SLACK);
    grpc_init();
    // The extension bridge serves on a thread of its own; when it cannot start, the agent goes on without it.
    ending.set_bridge(server::ExtensionBridge::start(*paths));
    return CorvaneWindow::build(context::AgentSources::of(*paths));
  }();
  if (!application) stop("error while building application: " + application.error());
  ending.watch_shell(**application);
  CorvaneWindow::run(**application);
  end_process(0);
}
