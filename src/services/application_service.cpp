#include "services/application_service.h"

#include "base/debug_text.h"
#include "base/unix_time.h"

namespace pelto::services {

namespace application_service {

std::string Application::debug_text() const {
  return DebugText("Application")
      .integer("timestamp", timestamp)
      .text("name", name)
      .optional_raw("path", path ? std::optional<std::string>(quote_path(path->native())) : std::nullopt)
      .str();
}

}  // namespace application_service

ApplicationService::ApplicationService() : ApplicationService(make_installed_applications_lister()) {}

ApplicationService::ApplicationService(std::unique_ptr<InstalledApplicationsLister> lister)
    : lister_(std::move(lister)) {}

std::optional<std::vector<application_service::Application>> ApplicationService::get_apps() {
  auto listed = lister_->list_applications();
  if (!listed) return std::nullopt;
  std::vector<application_service::Application> apps;
  apps.reserve(listed->size());
  for (auto& info : *listed) {
    apps.push_back({unix_seconds_now(), std::move(info.name),
                    info.path ? std::optional<std::filesystem::path>(std::move(*info.path)) : std::nullopt});
  }
  return apps;
}

}  // namespace pelto::services
