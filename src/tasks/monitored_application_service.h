#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane.pb.h"
#include "base/paths.h"
#include "base/result.h"
#include "services/configuration_service.h"
#include "services/window_service.h"
#include "services/settings.h"
#include "sync/timed_cache.h"

namespace pelto::tasks {

inline constexpr std::chrono::seconds MONITORED_APPLICATIONS_CACHE_LIFESPAN{900};

inline constexpr const char* UNABLE_TO_READ_CONFIGURATION = "Unable to read configuration";
inline constexpr const char* FAILED_TO_GET_MESSAGE = "Failed to get message";
inline constexpr const char* UNABLE_TO_GET_TEAM = "Unable to get team from config";
inline constexpr const char* FAILED_TO_GET_MONITORED_APPLICATIONS = "Failed to get monitored applications from Corvane. ";

// The backend's list for one team, in the backend's order.
using MonitoredApplications = std::vector<::corvane::MonitoredApplication>;

// Lists keyed by the team id they were fetched for.
using MonitoredApplicationsCache = sync::TimedCache<std::string, MonitoredApplications>;

// The process-wide cache of monitored-applications lists, made on first use.
MonitoredApplicationsCache& GET_MONITORED_APPLICATIONS();

using SettingsBuilder = std::function<PeltoSettings(const Paths&)>;

// Where a fetch reads the configuration from and how it builds its settings.
struct MonitoredApplicationSource {
  Paths paths;
  SettingsBuilder build_settings = &PeltoSettings::build;
  // Set: the configuration to use in place of the one on disk (that of a set of tasks that is ending).
  std::optional<services::Configuration> configuration;
};

// The configured team's list: from the cache while fresh; an expired list stands in when a refresh fails.
[[nodiscard]] Result<MonitoredApplications> get_monitored_applications(const MonitoredApplicationSource& source);

// The configured team's list, always asked of the backend; touches no cache of monitored applications.
[[nodiscard]] Result<MonitoredApplications> get_monitored_applications_no_cache(
    const MonitoredApplicationSource& source);

// The id of the first application with an executable name equal to the window's name but for ASCII case.
std::optional<std::string> match_monitored_application(const MonitoredApplications& applications,
                                                       const CurrentWindow& window);

// The id of the monitored application that the window shows, or nothing. Blocks; never fails.
std::optional<std::string> lookup_application_id(const CurrentWindow& window,
                                                 const MonitoredApplicationSource& source);

}  // namespace pelto::tasks
