#include "tasks/retrieve_workstation_configuration.h"

#include <array>
#include <utility>
#include <vector>

#include "backends/corvane.h"
#include "base/logging.h"
#include "tasks/collector_thread.h"
#include "tasks/report_sender.h"

namespace pelto::tasks {
namespace {

constexpr const char* TARGET = "pelto::tasks::retrieve_workstation_configuration";

const ForwardingLines LINES{TARGET, "Failed to receive events for machine configuration ", logging::Level::Info,
                            "Stopping machine configuration task."};

using services::WorkstationConfiguration;

class ConfigurationCollector {
 public:
  ConfigurationCollector(WorkstationConfigurationChannel::Sender out, sync::ShutdownReceiver shutdown,
                         PeltoSettings settings, services::Configuration configuration,
                         WorkstationServiceFactory make_service, std::chrono::milliseconds interval)
      : out_(std::move(out)),
        shutdown_(std::move(shutdown)),
        settings_(std::move(settings)),
        configuration_(std::move(configuration)),
        make_service_(std::move(make_service)),
        interval_(interval) {}

  void run() {
    // Made here so that its readers belong to this thread; it lives as long as the thread.
    auto service = make_service_(std::move(settings_), std::move(configuration_));
    collect_until_stopped<WorkstationConfiguration>(
        out_, shutdown_, interval_, [&] { return std::array<WorkstationConfiguration, 1>{service->build()}; });
  }

 private:
  // Declared first so that it is released last: the channel closes only once the thread let go of all else.
  WorkstationConfigurationChannel::Sender out_;
  sync::ShutdownReceiver shutdown_;
  PeltoSettings settings_;
  services::Configuration configuration_;
  WorkstationServiceFactory make_service_;
  std::chrono::milliseconds interval_;
};

}  // namespace

WorkstationConfigurationChannel::Receiver RetrieveWorkstationConfiguration::run(
    PeltoSettings settings, services::Configuration configuration, sync::ShutdownReceiver shutdown,
    WorkstationServiceFactory make_service, std::chrono::milliseconds scan_interval) {
  auto [sender, receiver] = WorkstationConfigurationChannel::create();
  spawn_collector(TARGET, "workstation-configuration collector",
                  ConfigurationCollector(std::move(sender), std::move(shutdown), std::move(settings),
                                         std::move(configuration), std::move(make_service), scan_interval));
  return std::move(receiver);
}

WorkstationConfigurationChannel::Receiver RetrieveWorkstationConfiguration::run(
    const Paths& paths, PeltoSettings settings, services::Configuration configuration,
    sync::ShutdownReceiver shutdown, std::chrono::milliseconds scan_interval) {
  return run(
      std::move(settings), std::move(configuration), std::move(shutdown),
      [paths](PeltoSettings s, services::Configuration c) {
        return services::WorkstationConfigurationService::create(paths, std::move(s), std::move(c));
      },
      scan_interval);
}

void RetrieveWorkstationConfiguration::run_task(sync::ShutdownReceiver shutdown,
                                                WorkstationConfigurationHandOver::Sender events, const Paths& paths,
                                                WorkstationServiceFactory make_service) {
  log::info(TARGET, "Machine configuration task starting.");
  auto settings = PeltoSettings::build(paths);
  auto configuration = services::ConfigurationService(paths).read_configuration();
  if (!configuration || !configuration->structure || !configuration->team) {
    // The collector needs both ids; this set of tasks reports no workstation configuration.
    log::error(TARGET, "{}", MACHINE_CONFIGURATION_UNREADABLE);
    log::write(LINES.end_level, LINES.target, LINES.end);
    return;
  }
  auto records = make_service ? run(std::move(settings), std::move(*configuration), std::move(shutdown),
                                    std::move(make_service))
                              : run(paths, std::move(settings), std::move(*configuration), std::move(shutdown));
  forward_events<WorkstationConfiguration>(std::move(records), std::move(events), LINES);
}

void RetrieveWorkstationConfiguration::send_task(PeltoSettings settings,
                                                 WorkstationConfigurationHandOver::Receiver events,
                                                 sync::ShutdownReceiver shutdown, Paths paths, SenderTimings timings,
                                                 std::shared_ptr<SetEnd> end) {
  run_inventory_sender<WorkstationConfiguration>(
      TARGET, Pipeline::Workstation, settings, std::move(events), std::move(shutdown), paths, timings, std::move(end),
      [](const backends::corvane::CorvaneClient& client, const services::Configuration&,
         const std::vector<WorkstationConfiguration>& batch) { return client.add_workstation_configuration(batch); });
}

}  // namespace pelto::tasks
