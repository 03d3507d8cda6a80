#include "tasks/monitored_application_service.h"

#include <utility>

#include "base/ascii_case.h"
#include "backends/corvane.h"
#include "base/debug_text.h"
#include "base/logging.h"
#include "services/configuration_service.h"

namespace pelto::tasks {
namespace {

// The lookup answers the observer, so its line carries the observer's target.
constexpr const char* TARGET = "pelto::tasks::observe_current_window_task";

using backends::corvane::CorvaneClient;

Result<services::Configuration> read_configuration(const MonitoredApplicationSource& source) {
  if (source.configuration) return *source.configuration;
  auto configuration = services::ConfigurationService(source.paths).read_configuration();
  if (!configuration) return fail(UNABLE_TO_READ_CONFIGURATION);
  return configuration;
}

// Connected and authenticated with the configuration's key; a client without a token is still a client.
Result<CorvaneClient> authenticated_client(const services::Configuration& configuration,
                                           const MonitoredApplicationSource& source) {
  const PeltoSettings settings = source.build_settings(source.paths);
  auto client = CorvaneClient::create(configuration.api_key, settings);
  if (!client) return fail(FAILED_TO_GET_MESSAGE);
  return client->authenticate(settings);
}

Result<MonitoredApplications> fetch(const services::Configuration& configuration, const std::string& team,
                                    const MonitoredApplicationSource& source) {
  auto client = authenticated_client(configuration, source);
  if (!client) return fail(client.error());
  return client->get_monitored_applications(team);
}

}  // namespace

MonitoredApplicationsCache& GET_MONITORED_APPLICATIONS() {
  static MonitoredApplicationsCache cache{MONITORED_APPLICATIONS_CACHE_LIFESPAN};
  return cache;
}

Result<MonitoredApplications> get_monitored_applications(const MonitoredApplicationSource& source) {
  // The team decides which list answers, so a change of team is seen at once.
  auto configuration = read_configuration(source);
  if (!configuration) return fail(configuration.error());
  if (!configuration->team) return fail(UNABLE_TO_GET_TEAM);
  const std::string team = *configuration->team;

  std::optional<MonitoredApplications> fallback;
  if (auto entry = GET_MONITORED_APPLICATIONS().get_with_expiry(team)) {
    if (entry->fresh) return std::move(entry->value);
    fallback = std::move(entry->value);
  }

  auto result = fetch(*configuration, team, source);

  if (!result && fallback) result = std::move(*fallback);
  if (result) GET_MONITORED_APPLICATIONS().set(team, *result);
  return result;
}

Result<MonitoredApplications> get_monitored_applications_no_cache(const MonitoredApplicationSource& source) {
  auto configuration = read_configuration(source);
  if (!configuration) return fail(configuration.error());
  auto client = authenticated_client(*configuration, source);
  if (!client) return fail(client.error());
  if (!configuration->team) return fail(UNABLE_TO_GET_TEAM);
  return client->get_monitored_applications(*configuration->team);
}

std::optional<std::string> match_monitored_application(const MonitoredApplications& applications,
                                                       const CurrentWindow& window) {
  for (const auto& application : applications) {
    for (const auto& name : application.executable_name()) {
      if (equal_ignoring_ascii_case(name, window.app_name)) return application.id();
    }
  }
  return std::nullopt;
}

std::optional<std::string> lookup_application_id(const CurrentWindow& window,
                                                 const MonitoredApplicationSource& source) {
  auto applications = get_monitored_applications(source);
  if (!applications) {
    log::error(TARGET, "{}{}", FAILED_TO_GET_MONITORED_APPLICATIONS, quote_text(applications.error()));
    return std::nullopt;
  }
  return match_monitored_application(*applications, window);
}

}  // namespace pelto::tasks
