#include "backends/report_conversions.h"

#include <gtest/gtest.h>

namespace pelto::backends::corvane {
namespace {

using services::CurrentWindow;
using tasks::ApplicationSession;

// Friday 2024-03-01 12:00:00 UTC.
constexpr std::int64_t FRIDAY_NOON = 1'709'294'400;

PeltoSettings sample_settings() {
  return PeltoSettings{SystemId{"user-hash", "local-uid", "agent-7", "ws-42"}, "https://backend.test"};
}

services::System sample_system() {
  services::System system;
  system.user_realname = "Name From System";
  system.device_name = "Ann's Laptop";
  system.device_platform = "Linux";
  return system;
}

ApplicationSession session(std::string id, std::int64_t timestamp, std::int64_t duration,
                           std::string name = "code", std::string path = "/usr/bin/code") {
  return ApplicationSession{std::move(id), CurrentWindow{timestamp, std::move(name), std::move(path)}, duration};
}

struct TimestampCase {
  const char* label;
  std::int64_t timestamp;
  std::int64_t duration;
  std::int64_t start;
};

TEST(UsageEntry, StartIsTheTimestampLessTheDurationAndEndIsTheTimestamp) {
  const TimestampCase cases[] = {
      {"a session of 100 s", FRIDAY_NOON, 100, FRIDAY_NOON - 100},
      {"a session of 0 s", FRIDAY_NOON, 0, FRIDAY_NOON},
      {"longer than the clock has run", 50, 100, -50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto entry =
        make_usage_entry(session("app-1", c.timestamp, c.duration), sample_settings(), sample_system(), "Ann", false);
    EXPECT_EQ(entry.timestamp(), c.timestamp);
    EXPECT_EQ(entry.end_timestamp(), c.timestamp);
    EXPECT_EQ(entry.start_timestamp(), c.start);
    EXPECT_EQ(entry.session_duration(), c.duration);
  }
}

TEST(UsageEntry, EveryFieldComesFromItsSource) {
  const auto entry = make_usage_entry(session("app-1", FRIDAY_NOON, 30, "Code", "/opt/VS Code/code"),
                                      sample_settings(), sample_system(), "Ann Example", true);
  EXPECT_EQ(entry.application_id(), "app-1");
  EXPECT_EQ(entry.app_name(), "Code");
  EXPECT_EQ(entry.app_path(), "/opt/VS Code/code");
  EXPECT_EQ(entry.user_id(), "user-hash");
  EXPECT_EQ(entry.agent_id(), "agent-7");
  EXPECT_EQ(entry.workstation_id(), "ws-42");
  EXPECT_EQ(entry.device_platform(), "Linux");
  EXPECT_EQ(entry.device_name(), "Ann's Laptop");
  EXPECT_EQ(entry.user_realname(), "Ann Example") << "the full name read for the attempt, not the System's";
  EXPECT_TRUE(entry.is_weekend());
}

TEST(UsageEntry, PathThatIsNotUtf8IsSentWithReplacementCharacters) {
  const auto entry = make_usage_entry(session("app-1", FRIDAY_NOON, 1, "code", "/opt/caf\xe9/code"),
                                      sample_settings(), sample_system(), "Ann", false);
  EXPECT_EQ(entry.app_path(), "/opt/caf\xef\xbf\xbd/code");
}

TEST(Weekend, OnlySaturdayAndSundayCount) {
  using namespace std::chrono;
  const std::pair<weekday, bool> days[] = {{Monday, false},   {Tuesday, false},  {Wednesday, false}, {Thursday, false},
                                           {Friday, false},   {Saturday, true},  {Sunday, true}};
  for (const auto& [day, weekend] : days) EXPECT_EQ(is_weekend(day), weekend) << day.c_encoding();
}

struct RequestCase {
  const char* label;
  std::optional<std::string> full_name;
  bool weekend;
  std::string expected_realname;
};

TEST(UsageRequest, SharedFieldsAreTakenOnceForTheWholeBatch) {
  const RequestCase cases[] = {
      {"Friday sessions sent on a Saturday", "Ann Example", true, "Ann Example"},
      {"on a weekday", "Ann Example", false, "Ann Example"},
      {"the full name cannot be read", std::nullopt, false, "Unknown User"},
  };
  const std::vector<ApplicationSession> batch{session("app-1", FRIDAY_NOON - 3600, 60, "code"),
                                              session("app-2", FRIDAY_NOON, 5, "firefox", "/usr/lib/firefox/firefox")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto request = make_usage_request(sample_settings(), sample_system(), "s-1", "t-1", batch, c.full_name,
                                            c.weekend);
    EXPECT_EQ(request.agent_id(), "agent-7");
    EXPECT_EQ(request.structure_id(), "s-1");
    EXPECT_EQ(request.team_id(), "t-1");
    ASSERT_EQ(request.applications_size(), 2);
    EXPECT_EQ(request.applications(0).application_id(), "app-1");
    EXPECT_EQ(request.applications(1).application_id(), "app-2");
    for (const auto& entry : request.applications()) {
      EXPECT_EQ(entry.is_weekend(), c.weekend);
      EXPECT_EQ(entry.user_realname(), c.expected_realname);
      EXPECT_EQ(entry.device_name(), "Ann's Laptop");
      EXPECT_EQ(entry.device_platform(), "Linux");
    }
  }
}

}  // namespace
}  // namespace pelto::backends::corvane
