#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvane.pb.h"
#include "services/system_service.h"
#include "settings.h"
#include "tasks/observe_current_window_task.h"

namespace pelto::backends::corvane {

inline constexpr const char* UNKNOWN_USER = "Unknown User";

// Saturday or Sunday.
bool is_weekend(std::chrono::weekday day);

// One usage entry; the fields shared by a whole request come in from the caller.
::corvane::Application make_usage_entry(const tasks::ApplicationSession& session, const PeltoSettings& settings,
                                        const services::System& system, const std::string& user_realname,
                                        bool weekend);

// The usage request for a batch, in batch order; a missing full name is sent as UNKNOWN_USER.
::corvane::AddDesktopApplicationUsageRequest make_usage_request(
    const PeltoSettings& settings, const services::System& system, std::string structure_id, std::string team_id,
    const std::vector<tasks::ApplicationSession>& sessions, const std::optional<std::string>& user_realname,
    bool weekend);

}  // namespace pelto::backends::corvane
