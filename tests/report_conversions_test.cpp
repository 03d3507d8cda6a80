/*
 * Checks the functions that turn the agent's session, settings, system and workstation records
 * into backend protocol messages. Each test builds small inputs with the helpers here, calls one
 * make_* conversion and compares the message's fields against the values it came from. Where the
 * wire form matters, the tests use protobuf reflection to read which tags a message writes and to
 * read string fields by tag number, so both the values and their placement are checked. Unsigned
 * values that reach signed fields, optional readings and batch order each get their own case.
 */
#include "backends/report_conversions.h"

#include <set>

#include <gtest/gtest.h>

namespace pelto::backends::corvane {
namespace {


// Friday 2024-03-01 12:00:00 UTC.
constexpr std::int64_t FRIDAY_NOON = 1'709'294'400;

// Settings whose system id parts are distinct strings, so each field of an entry can be traced to
// exactly one of them: "user-hash" becomes user_id, "agent-7" agent_id and "ws-42" workstation_id.
PeltoSettings sample_settings() {
  return PeltoSettings{SystemId{"user-hash", "local-uid", "agent-7", "ws-42"}, "https://backend.test"};
}

services::System sample_system() {
  services::System system;
  // This name is set only so a test can show that an entry takes the full name passed to it rather
  // than this one.
  system.user_realname = "Name From System";
  system.device_name = "Ann's Laptop";
  system.device_platform = "Linux";
  return system;
}

// Name and path default to an ordinary editor, so most tests give only an id, an end timestamp and
// a duration.
ApplicationSession session(std::string id, std::int64_t timestamp, std::int64_t duration,
                           std::string name = "code", std::string path = "/usr/bin/code") {
  return ApplicationSession{std::move(id), CurrentWindow{timestamp, std::move(name), std::move(path)}, duration};
}

// One row of the timestamp table: the session's end time, its length, and the start the entry must
// report.
struct TimestampCase {
  const char* label;
  std::int64_t timestamp;
  std::int64_t duration;
  std::int64_t start;
};

// The third case has a duration longer than the timestamp, so the start goes to -50; the
// conversion subtracts without clamping at zero.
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
    // Both timestamp and end_timestamp repeat the window's timestamp, so the session is reported
    // by its end.
    EXPECT_EQ(entry.timestamp(), c.timestamp);
    EXPECT_EQ(entry.end_timestamp(), c.timestamp);
    EXPECT_EQ(entry.start_timestamp(), c.start);
    EXPECT_EQ(entry.session_duration(), c.duration);
  }
}

TEST(UsageEntry, EveryFieldComesFromItsSource) {
  // The weekend flag is passed as true even though the timestamp is a Friday, so the entry must
  // take the flag it is given and not work it out from the time.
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
  // The lone byte 0xE9 is not valid UTF-8; it must come out as the three-byte replacement sequence
  // while the rest of the path stays as it was.
  EXPECT_EQ(entry.app_path(), "/opt/caf\xef\xbf\xbd/code");
}

TEST(Weekend, OnlySaturdayAndSundayCount) {
  using namespace std::chrono;
  const std::pair<weekday, bool> days[] = {{Monday, false},   {Tuesday, false},  {Wednesday, false}, {Thursday, false},
                                           {Friday, false},   {Saturday, true},  {Sunday, true}};
  // c_encoding prints the day as a number with Sunday as 0, which names the failing day in the
  // message.
  for (const auto& [day, weekend] : days) EXPECT_EQ(is_weekend(day), weekend) << day.c_encoding();
}

// One way of building a usage request: the full name as read, or nullopt when it could not be
// read, the weekend flag, and the name each entry must then carry.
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
  // Two sessions an hour apart with different apps, so the test can check that order is kept and
  // that shared fields do not depend on the session.
  const std::vector<ApplicationSession> batch{session("app-1", FRIDAY_NOON - 3600, 60, "code"),
                                              session("app-2", FRIDAY_NOON, 5, "firefox", "/usr/lib/firefox/firefox")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The full name and weekend flag are given once per request and copied into every entry; a
    // missing name becomes "Unknown User".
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

// The tags that a message puts on the wire (proto3 leaves out fields equal to their default).
std::set<int> written_tags(const google::protobuf::Message& message) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns only the fields present in the message, which for proto3 scalars and
  // strings means those not equal to their default.
  message.GetReflection()->ListFields(message, &fields);
  std::set<int> tags;
  for (const auto* field : fields) tags.insert(field->number());
  return tags;
}

// Reads a string field by its tag number, so a test can check which tag a value landed in without
// going through the generated accessor.
std::string text_at(const google::protobuf::Message& message, int tag) {
  return message.GetReflection()->GetString(message, message.GetDescriptor()->FindFieldByNumber(tag));
}

using services::application_service::Application;

TEST(InstalledApplications, MissingPathIsUnknownInItsRequestAndEmptyInAWorkstationConfiguration) {
  // The second application has no path, which is the case the two conversions treat differently.
  const std::vector<Application> apps{{1, "editor", std::filesystem::path("/usr/bin/editor")}, {2, "viewer", std::nullopt}};
  services::Configuration configuration{"key", "s-1", "t-1", false};
  // The agent id is passed as its own argument, and the request uses it in place of the settings'
  // "agent-7".
  const auto request = make_installed_applications_request(configuration, sample_settings(), "client-agent", apps);
  EXPECT_EQ(request.agent_id(), "client-agent");
  EXPECT_EQ(request.user_id(), "user-hash");
  EXPECT_EQ(request.structure_id(), "s-1");
  EXPECT_EQ(request.team_id(), "t-1");
  ASSERT_EQ(request.installed_applications_size(), 2);
  EXPECT_EQ(request.installed_applications(0).name(), "editor");
  EXPECT_EQ(request.installed_applications(0).path(), "/usr/bin/editor");
  EXPECT_EQ(request.installed_applications(1).name(), "viewer");
  EXPECT_EQ(request.installed_applications(1).path(), "unknown");
  // Only tags 2 and 3 are present on an installed application, so nothing else is written for it.
  EXPECT_EQ(written_tags(request.installed_applications(0)), (std::set<int>{2, 3})) << "the timestamp is not sent";

  services::WorkstationConfiguration record;
  record.installed_applications = apps;
  // The same two applications through the workstation configuration conversion, where a missing
  // path becomes the empty string.
  const auto message = make_workstation_configuration(record);
  ASSERT_EQ(message.installed_applications_size(), 2);
  EXPECT_EQ(message.installed_applications(0).path(), "/usr/bin/editor");
  EXPECT_EQ(message.installed_applications(1).path(), "");
}

// Unsigned 32-bit screen values go into signed 32-bit fields and keep their bits: 0x80000001
// becomes -2147483647, 0xFFFFFFFF becomes -1.
TEST(WorkstationScreen, UnsignedValuesKeepTheirBitPattern) {
  struct Case {
    const char* label;
    std::uint32_t id, width, height;
    std::int32_t sent_id, sent_width, sent_height;
  };
  const Case cases[] = {
      {"ordinary", 69'733'248, 1920, 1080, 69'733'248, 1920, 1080},
      {"top bit set", 0x8000'0001u, 0xFFFF'FFFFu, 0x8000'0000u, -2'147'483'647, -1, -2'147'483'647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services::WorkstationScreen screen;
    screen.id = c.id;
    screen.width = c.width;
    screen.height = c.height;
    screen.x = -1920;
    screen.y = 0;
    screen.name = "Screen 1";
    screen.rotation = 90;
    screen.scale_factor = 2;
    screen.frequency = 59.95f;
    screen.is_primary = true;
    const auto message = make_workstation_screen(screen);
    EXPECT_EQ(message.id(), c.sent_id);
    EXPECT_EQ(message.width(), c.sent_width);
    EXPECT_EQ(message.height(), c.sent_height);
    EXPECT_EQ(message.x(), -1920);
    EXPECT_EQ(message.name(), "Screen 1");
    EXPECT_EQ(message.rotation(), 90);
    EXPECT_EQ(message.scale_factor(), 2);
    EXPECT_EQ(message.frequency(), 59.95f);
    EXPECT_TRUE(message.is_primary());
  }
}

TEST(WorkstationBattery, AbsentReadingsWriteNoTag) {
  // Every reading that is always sent gets a non-default value, since proto3 would leave a zero
  // out and the tag check below would then miss it.
  services::WorkstationBattery battery;
  battery.state_of_health = 97;
  battery.state_of_charge = 40;
  battery.energy = 100'000;
  battery.energy_full = 200'000;
  battery.energy_full_design = 210'000;
  battery.energy_rate = 12.5f;
  battery.state = "discharging";
  battery.voltage = 11.4f;
  battery.model = "Model X";
  battery.serial_number = "SN-1";
  battery.technology = "lithium-ion";
  battery.time_to_empty = 3600;
  const auto without = make_workstation_battery(battery);
  EXPECT_EQ(written_tags(without), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 16}))
      << "no temperature (9), vendor (10), cycle count (14) or time to full (15)";
  EXPECT_EQ(without.model(), "Model X");
  EXPECT_EQ(without.state(), "discharging");
  EXPECT_EQ(without.time_to_empty(), 3600);

  battery.temperature = 300.5f;
  battery.vendor = "ACME";
  // The top bit alone set gives the lowest int32 after the bit-preserving conversion.
  battery.cycle_count = 0x8000'0000u;
  const auto with = make_workstation_battery(battery);
  EXPECT_EQ(with.temperature(), 300.5f);
  EXPECT_EQ(with.vendor(), "ACME");
  EXPECT_EQ(with.cycle_count(), -2'147'483'647 - 1);
}

TEST(WorkstationConfigurationMessage, FieldsAreFilledByName) {
  services::WorkstationConfiguration record;
  record.timestamp = 1'709'294'400;
  record.id = "ws-42";
  record.agent_version = "9.8.7";
  record.structure_id = "s-1";
  record.team_id = "t-1";
  record.model = "ThinkPad";
  record.uptime = 3600;
  record.os_name = "Debian GNU/Linux";
  record.arch = "x86_64";
  record.os_version = "12";
  record.total_memory = 17'179'869'184ull;
  record.used_memory = 8'589'934'592ull;
  record.load_average = 0.1;
  // 2^32 + 8 CPUs; the field keeps only the low 32 bits, so 8 is what arrives.
  record.cpu_count = (std::size_t{1} << 32) + 8;
  record.cpu_used = 12.5f;
  record.screens.push_back({});
  record.batteries.push_back({});
  record.is_laptop = true;
  const auto message = make_workstation_configuration(record);
  // Strings are read by tag so that two string fields swapped in the conversion would fail here,
  // even if each accessor still returned some value.
  EXPECT_EQ(text_at(message, 13), "x86_64");
  EXPECT_EQ(text_at(message, 15), "Debian GNU/Linux");
  EXPECT_EQ(text_at(message, 12), "ThinkPad");
  EXPECT_EQ(message.timestamp(), 1'709'294'400u);
  EXPECT_EQ(message.uptime(), 3600u);
  EXPECT_EQ(message.total_memory(), 17'179'869'184ull);
  EXPECT_EQ(message.used_memory(), 8'589'934'592ull);
  EXPECT_EQ(message.load_average(), 0.1f) << "the nearest 32-bit float";
  EXPECT_EQ(message.cpu_count(), 8) << "the low 32 bits";
  EXPECT_EQ(message.cpu_used(), 12.5f);
  EXPECT_EQ(message.structure_id(), "s-1");
  EXPECT_EQ(message.team_id(), "t-1");
  EXPECT_EQ(message.screens_size(), 1);
  EXPECT_EQ(message.batteries_size(), 1);
  EXPECT_TRUE(message.is_laptop());
  const auto tags = written_tags(message);
  // With the three optionals unset, none of tags 33 to 35 is written.
  for (int absent : {33, 34, 35}) EXPECT_EQ(tags.count(absent), 0u) << "tag " << absent;

  record.os_caption = "caption";
  record.domain = "corp";
  // 65'535 checks that the largest 16-bit value reaches the message unchanged.
  record.system_startup_delay = 65'535;
  const auto with_optionals = make_workstation_configuration(record);
  EXPECT_EQ(with_optionals.os_caption(), "caption");
  EXPECT_EQ(with_optionals.domain(), "corp");
  EXPECT_EQ(with_optionals.system_startup_delay(), 65'535);
}

TEST(WorkstationConfigurationRequest, KeepsTheBatchOrder) {
  std::vector<services::WorkstationConfiguration> records(3);
  // The casts are needed because the vector index is size_t and the timestamp uint64_t; each
  // record gets 100 plus its index, so any reordering shows.
  for (int i = 0; i < 3; ++i) records[static_cast<std::size_t>(i)].timestamp = static_cast<std::uint64_t>(100 + i);
  const auto request = make_workstation_configuration_request(records);
  ASSERT_EQ(request.workstation_configurations_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request.workstation_configurations(i).timestamp(), static_cast<std::uint64_t>(100 + i));
}

}  // namespace
}  // namespace pelto::backends::corvane
