#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane.pb.h"
#include "services/application_service.h"
#include "services/configuration_service.h"
#include "services/system_service.h"
#include "services/workstation_configuration_service.h"
#include "services/settings.h"
#include "base/application_session.h"

namespace pelto::backends::corvane {

inline constexpr const char* UNKNOWN_USER = "Unknown User";
// What an installed application without a path is sent with in its own request.
inline constexpr const char* UNKNOWN_PATH = "unknown";

// Saturday or Sunday.
bool is_weekend(std::chrono::weekday day);

// One usage entry; the fields shared by a whole request come in from the caller.
::corvane::Application make_usage_entry(const ApplicationSession& session, const PeltoSettings& settings,
                                        const services::System& system, const std::string& user_realname,
                                        bool weekend);

// The usage request for a batch, in batch order; a missing full name is sent as UNKNOWN_USER.
::corvane::AddDesktopApplicationUsageRequest make_usage_request(
    const PeltoSettings& settings, const services::System& system, std::string structure_id, std::string team_id,
    const std::vector<ApplicationSession>& sessions, const std::optional<std::string>& user_realname,
    bool weekend);

// One installed application; a missing path is sent as `missing_path`.
::corvane::InstalledApplication make_installed_application(const services::application_service::Application& app,
                                                           std::string_view missing_path);

// The installed-applications request; the configuration must name a structure and a team.
::corvane::AddInstalledWorkstationApplicationRequest make_installed_applications_request(
    const services::Configuration& configuration, const PeltoSettings& settings, const std::string& agent_id,
    const std::vector<services::application_service::Application>& applications);

::corvane::WorkstationScreen make_workstation_screen(const services::WorkstationScreen& screen);
::corvane::WorkstationBattery make_workstation_battery(const services::WorkstationBattery& battery);
::corvane::WorkstationConfiguration make_workstation_configuration(const services::WorkstationConfiguration& record);

::corvane::AddWorkstationConfigurationRequest make_workstation_configuration_request(
    const std::vector<services::WorkstationConfiguration>& records);

}  // namespace pelto::backends::corvane
