#include "tasks/retrieve_application_task.h"

#include <utility>
#include <vector>

#include "backends/corvane.h"
#include "base/logging.h"
#include "tasks/collector_thread.h"
#include "tasks/report_sender.h"

namespace pelto::tasks {
namespace {

constexpr const char* TARGET = "pelto::tasks::retrieve_application_task";

const ForwardingLines LINES{TARGET, "Failed to receive events from application service ", logging::Level::Warn,
                            "Application Service task has failed. Restarting"};

using services::application_service::Application;

class ApplicationCollector {
 public:
  ApplicationCollector(ApplicationChannel::Sender out, sync::ShutdownReceiver shutdown,
                       services::ApplicationService service, std::chrono::milliseconds interval)
      : out_(std::move(out)), shutdown_(std::move(shutdown)), service_(std::move(service)), interval_(interval) {}

  void run() {
    collect_until_stopped<Application>(out_, shutdown_, interval_, [this] {
      // A failed listing sends nothing; the next try comes after the sleep.
      return service_.get_apps().value_or(std::vector<Application>());
    });
  }

 private:
  // Declared first so that it is released last: the channel closes only once the thread let go of all else.
  ApplicationChannel::Sender out_;
  sync::ShutdownReceiver shutdown_;
  services::ApplicationService service_;
  std::chrono::milliseconds interval_;
};

}  // namespace

ApplicationChannel::Receiver RetrieveApplicationTask::run(sync::ShutdownReceiver shutdown,
                                                          services::ApplicationService service,
                                                          std::chrono::milliseconds scan_interval) {
  auto [sender, receiver] = ApplicationChannel::create();
  spawn_collector(TARGET, "installed-applications collector",
                  ApplicationCollector(std::move(sender), std::move(shutdown), std::move(service), scan_interval));
  return std::move(receiver);
}

void RetrieveApplicationTask::run_task(sync::ShutdownReceiver shutdown, ApplicationHandOver::Sender events,
                                       services::ApplicationService service) {
  log::info(TARGET, "Application Service task starting.");
  forward_events<Application>(run(std::move(shutdown), std::move(service)), std::move(events), LINES);
}

void RetrieveApplicationTask::send_task(PeltoSettings settings, ApplicationHandOver::Receiver events,
                                        sync::ShutdownReceiver shutdown, Paths paths, SenderTimings timings,
                                        std::shared_ptr<SetEnd> end) {
  run_inventory_sender<Application>(
      TARGET, Pipeline::Applications, settings, std::move(events), std::move(shutdown), paths, timings, std::move(end),
      [&settings](const backends::corvane::CorvaneClient& client, const services::Configuration& configuration,
                  const std::vector<Application>& batch) {
        return client.add_workstation_installed_app(configuration, settings, batch);
      });
}

}  // namespace pelto::tasks
