#include "tasks/retrieve_application_task.h"

#include <utility>
#include <vector>

#include "tasks/collector_thread.h"

namespace pelto::tasks {
namespace {

constexpr const char* TARGET = "pelto::tasks::retrieve_application_task";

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

}  // namespace pelto::tasks
