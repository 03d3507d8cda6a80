#include "services/workstation_configuration_service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "base/agent_version.h"
#include "base/unix_time.h"
#include "fakes/identity_readers.h"
#include "fakes/inventory_readers.h"
#include "services/linux/dmi_hardware_profile_reader.h"
#include "services/linux/power_supply_battery_reader.h"
#include "services/linux/proc_system_facts_reader.h"
#include "services/linux/xrandr_display_reader.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;
using testing::FakeBatteries;
using testing::FakeDisplays;
using testing::FakeHardwareProfile;
using testing::FakePlatformIdentifier;
using testing::FakeSystemFacts;
using testing::FakeUserDirectory;
using testing::FakeUserFacts;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

PeltoSettings test_settings() {
  return PeltoSettings{
      SystemId{"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",
               "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "6f1c3a52-8a51-4f0e-9d7b-2c6e0c4a9b11",
               "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      "https://localhost:4443"};
}

Configuration test_configuration() { return Configuration{"key-1", "structure-7", "team-9", false}; }

BatteryReading battery(float charge, std::string serial) {
  BatteryReading b;
  b.state_of_health = 0.9f;
  b.state_of_charge = charge;
  b.energy = 73872;
  b.energy_full = 184680;
  b.energy_full_design = 205200;
  b.energy_rate = 9.876f;
  b.state = "discharging";
  b.voltage = 12.18f;
  b.vendor = "SMP";
  b.serial_number = std::move(serial);
  b.cycle_count = 123;
  b.time_to_empty = 7480;
  return b;
}

// What the fake readers of one build give.
struct Inputs {
  SystemFacts facts{
      .uptime = 86461,
      .os_version = "12",
      .host_name = "ann-laptop",
      .total_memory = 16'000'000'000,
      .used_memory = 5'000'000'000,
      .load_average = 0.52,
      .processors = {{"GenuineIntel", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"}, {"GenuineIntel", "second"}},
      .cpu_usage = 12.5f,
      .cpu_arch = "x86_64",
  };
  std::vector<BatteryReading> batteries{battery(0.4f, "1234")};
  std::vector<DisplayReading> displays{
      {.id = 1, .x = 0, .y = 0, .width = 1440, .height = 900, .mode = DisplayMode{2880, 60}, .is_primary = true}};
  std::optional<ComputerSystem> profile = ComputerSystem{"LENOVO", "20L8S02D00 ThinkPad T480s", "PF1ABCDE"};
  FakeUserFacts user;
};

class WorkstationBuildTest : public ::testing::Test {
 protected:
  // A service of the test settings and configuration whose user facts are `user`.
  std::unique_ptr<OsWorkstationConfigurationService> service(std::shared_ptr<FakeUserFacts> user,
                                                              std::unique_ptr<SystemFactsReader> facts,
                                                              std::unique_ptr<BatteryReader> batteries,
                                                              std::unique_ptr<DisplayReader> displays,
                                                              std::unique_ptr<HardwareProfileReader> profile) {
    SystemService system(Paths{.home = home.path()},
                         IdentityReaders{user, std::make_shared<FakePlatformIdentifier>(),
                                         std::make_shared<FakeUserDirectory>()});
    return WorkstationConfigurationService::create(
        test_settings(), test_configuration(), std::move(system),
        WorkstationReaders{std::move(facts), user, std::move(batteries), std::move(displays), std::move(profile)});
  }

  WorkstationConfiguration build(const Inputs& in) {
    auto facts = std::make_unique<FakeSystemFacts>();
    facts->facts = in.facts;
    auto batteries = std::make_unique<FakeBatteries>();
    batteries->batteries = in.batteries;
    auto displays = std::make_unique<FakeDisplays>();
    displays->displays = in.displays;
    auto profile = std::make_unique<FakeHardwareProfile>();
    profile->profile = in.profile;
    return service(std::make_shared<FakeUserFacts>(in.user), std::move(facts), std::move(batteries),
                   std::move(displays), std::move(profile))
        ->build();
  }

  TempDir home;
};

TEST_F(WorkstationBuildTest, EveryFieldComesFromItsSource) {
  const Inputs in;
  const auto before = static_cast<std::uint64_t>(unix_seconds_now());
  const auto r = build(in);
  const auto after = static_cast<std::uint64_t>(unix_seconds_now());

  EXPECT_GE(r.timestamp, before);
  EXPECT_LE(r.timestamp, after);
  EXPECT_EQ(r.id, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  EXPECT_EQ(r.workstation_id, r.id);
  EXPECT_EQ(r.agent_version, AGENT_VERSION);
  EXPECT_EQ(r.user_id, test_settings().system_id.user_id);
  EXPECT_EQ(r.user_local_id, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(r.structure_id, "structure-7");
  EXPECT_EQ(r.team_id, "team-9");
  EXPECT_EQ(r.user_realname, "Ann Example");
  EXPECT_EQ(r.user_account, "ann");
  EXPECT_EQ(r.device_name, "Ann's Laptop");
  EXPECT_EQ(r.model, "Linux");
  EXPECT_EQ(r.uptime, 86461u);
  EXPECT_EQ(r.os_name, "Debian GNU/Linux 12");
  EXPECT_EQ(r.arch, "x86_64");
  EXPECT_EQ(r.os_version, "12");
  EXPECT_EQ(r.hostname, "ann-laptop");
  EXPECT_EQ(r.total_memory, 16'000'000'000u);
  EXPECT_EQ(r.used_memory, 5'000'000'000u);
  EXPECT_DOUBLE_EQ(r.load_average, 0.52);
  EXPECT_EQ(r.cpu_count, 2u);
  EXPECT_FLOAT_EQ(r.cpu_used, 12.5f);
  EXPECT_EQ(r.cpu_manufacturer, "GenuineIntel");
  EXPECT_EQ(r.cpu_model, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  EXPECT_EQ(r.cpu_arch, "x86_64");
  EXPECT_TRUE(r.installed_applications.empty());
  ASSERT_EQ(r.batteries.size(), 1u);
  ASSERT_EQ(r.screens.size(), 1u);
  EXPECT_EQ(r.manufacturer_name, "LENOVO");
  EXPECT_EQ(r.manufacturer_model, "20L8S02D00 ThinkPad T480s");
  EXPECT_EQ(r.serial_number, "PF1ABCDE");
  EXPECT_EQ(r.os_caption, std::nullopt);
  EXPECT_EQ(r.domain, std::nullopt);
  EXPECT_TRUE(r.is_laptop);
  EXPECT_EQ(r.system_startup_delay, std::nullopt);
}

TEST_F(WorkstationBuildTest, UserAccountAndDeviceFollowTheSystemRecordNotTheRawFacts) {
  // The system record falls back to the host name where the device has no pretty name of its own.
  Inputs in;
  in.user.device_name_value = std::nullopt;
  in.user.distribution_value = std::nullopt;
  const auto r = build(in);
  EXPECT_EQ(r.device_name, "ann-laptop");
  EXPECT_EQ(r.os_name, "Unknown Linux");
}

struct BuildCase {
  const char* name;
  std::function<void(Inputs&)> setup;
  std::function<void(const WorkstationConfiguration&)> check;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class WorkstationBuildCases : public WorkstationBuildTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(WorkstationBuildCases, Builds) {
  Inputs in;
  GetParam().setup(in);
  GetParam().check(build(in));
}

constexpr double HUGE_BOUND = 1e12;

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkstationBuildCases,
    ::testing::Values(
        BuildCase{"no_battery_is_no_laptop", [](Inputs& in) { in.batteries.clear(); },
                  [](const WorkstationConfiguration& r) {
                    EXPECT_TRUE(r.batteries.empty());
                    EXPECT_FALSE(r.is_laptop);
                  }},
        BuildCase{"two_batteries_in_reader_order",
                  [](Inputs& in) { in.batteries = {battery(0.4f, "first"), battery(1.0f, "second")}; },
                  [](const WorkstationConfiguration& r) {
                    ASSERT_EQ(r.batteries.size(), 2u);
                    EXPECT_EQ(r.batteries[0].serial_number, "first");
                    EXPECT_EQ(r.batteries[1].serial_number, "second");
                    EXPECT_FLOAT_EQ(r.batteries[1].state_of_charge, 100);
                    EXPECT_TRUE(r.is_laptop);
                  }},
        BuildCase{"ratios_become_percent_the_rest_is_copied", [](Inputs&) {},
                  [](const WorkstationConfiguration& r) {
                    ASSERT_EQ(r.batteries.size(), 1u);
                    const auto& b = r.batteries[0];
                    EXPECT_FLOAT_EQ(b.state_of_charge, 40);
                    EXPECT_FLOAT_EQ(b.state_of_health, 90);
                    EXPECT_FLOAT_EQ(b.energy, 73872);
                    EXPECT_FLOAT_EQ(b.energy_full, 184680);
                    EXPECT_FLOAT_EQ(b.energy_full_design, 205200);
                    EXPECT_FLOAT_EQ(b.energy_rate, 9.876f);
                    EXPECT_EQ(b.state, "discharging");
                    EXPECT_FLOAT_EQ(b.voltage, 12.18f);
                    EXPECT_EQ(b.temperature, std::nullopt);
                    EXPECT_EQ(b.vendor, "SMP");
                    EXPECT_EQ(b.model, std::nullopt);
                    EXPECT_EQ(b.technology, "unknown");
                    EXPECT_EQ(b.cycle_count, 123u);
                    EXPECT_EQ(b.time_to_full, std::nullopt);
                    EXPECT_EQ(b.time_to_empty, 7480.0f);
                  }},
        BuildCase{"display_without_mode",
                  [](Inputs& in) {
                    in.displays = {{.id = 2, .x = 1440, .y = 0, .width = 1920, .height = 1080, .rotation = 90, .mode = std::nullopt}};
                  },
                  [](const WorkstationConfiguration& r) {
                    ASSERT_EQ(r.screens.size(), 1u);
                    EXPECT_EQ(r.screens[0], (WorkstationScreen{2, "Display 2", 1440, 0, 1920, 1080, 90, 1.0f, 0,
                                                               false}));
                  }},
        BuildCase{"display_with_mode_in_reader_order",
                  [](Inputs& in) {
                    in.displays.push_back({.id = 7, .x = -1280.75, .y = 10.5, .width = 1280, .height = 1024,
                                           .mode = DisplayMode{1280, 75.02}});
                  },
                  [](const WorkstationConfiguration& r) {
                    ASSERT_EQ(r.screens.size(), 2u);
                    EXPECT_EQ(r.screens[0], (WorkstationScreen{1, "Display 1", 0, 0, 1440, 900, 0, 2.0f, 60, true}));
                    EXPECT_EQ(r.screens[1],
                              (WorkstationScreen{7, "Display 7", -1280, 10, 1280, 1024, 0, 1.0f, 75.02f, false}));
                  }},
        BuildCase{"bounds_saturate_at_their_limits",
                  [](Inputs& in) {
                    in.displays = {{.id = std::numeric_limits<std::uint32_t>::max(), .x = HUGE_BOUND,
                                    .y = -HUGE_BOUND, .width = HUGE_BOUND, .height = -5,
                                    .mode = std::nullopt}};
                  },
                  [](const WorkstationConfiguration& r) {
                    ASSERT_EQ(r.screens.size(), 1u);
                    const auto& s = r.screens[0];
                    EXPECT_EQ(s.name, "Display 4294967295");
                    EXPECT_EQ(s.x, std::numeric_limits<std::int32_t>::max());
                    EXPECT_EQ(s.y, std::numeric_limits<std::int32_t>::min());
                    EXPECT_EQ(s.width, std::numeric_limits<std::uint32_t>::max());
                    EXPECT_EQ(s.height, 0u);
                  }},
        BuildCase{"mode_on_bounds_without_width_keeps_scale_one",
                  [](Inputs& in) { in.displays = {{.id = 3, .width = 0, .mode = DisplayMode{1920, 60}}}; },
                  [](const WorkstationConfiguration& r) {
                    ASSERT_EQ(r.screens.size(), 1u);
                    EXPECT_EQ(r.screens[0].scale_factor, 1.0f);
                    EXPECT_EQ(r.screens[0].frequency, 60.0f);
                  }},
        BuildCase{"displays_not_listable_give_no_screens", [](Inputs& in) { in.displays.clear(); },
                  [](const WorkstationConfiguration& r) { EXPECT_TRUE(r.screens.empty()); }},
        BuildCase{"no_hardware_profile_leaves_its_three_fields_empty", [](Inputs& in) { in.profile.reset(); },
                  [](const WorkstationConfiguration& r) {
                    EXPECT_EQ(r.manufacturer_name, "");
                    EXPECT_EQ(r.manufacturer_model, "");
                    EXPECT_EQ(r.serial_number, "");
                    EXPECT_EQ(r.team_id, "team-9");
                  }},
        BuildCase{"no_processor_listed", [](Inputs& in) { in.facts.processors.clear(); },
                  [](const WorkstationConfiguration& r) {
                    EXPECT_EQ(r.cpu_manufacturer, "");
                    EXPECT_EQ(r.cpu_model, "");
                    EXPECT_EQ(r.cpu_count, 0u);
                  }},
        BuildCase{"version_host_and_architecture_unavailable",
                  [](Inputs& in) {
                    in.facts.os_version.reset();
                    in.facts.host_name.reset();
                    in.facts.cpu_arch.reset();
                  },
                  [](const WorkstationConfiguration& r) {
                    EXPECT_EQ(r.os_version, "");
                    EXPECT_EQ(r.hostname, "");
                    EXPECT_EQ(r.cpu_arch, "");
                  }},
        BuildCase{"full_name_unreadable", [](Inputs& in) { in.user.full_name_value.reset(); },
                  [](const WorkstationConfiguration& r) {
                    EXPECT_EQ(r.user_realname, "");
                    EXPECT_EQ(r.user_account, "ann");
                  }},
        BuildCase{"full_name_not_utf8", [](Inputs& in) { in.user.full_name_value = "Ann \xff"; },
                  [](const WorkstationConfiguration& r) { EXPECT_EQ(r.user_realname, ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkstationBuildTest, EachBuildRefreshesTheSameSystemFactsReader) {
  auto facts = std::make_unique<FakeSystemFacts>();
  auto* reader = facts.get();
  auto service = this->service(std::make_shared<FakeUserFacts>(), std::move(facts), std::make_unique<FakeBatteries>(),
                               std::make_unique<FakeDisplays>(), std::make_unique<FakeHardwareProfile>());
  service->build();
  reader->facts.cpu_usage = 77;
  EXPECT_FLOAT_EQ(service->build().cpu_used, 77);
  EXPECT_EQ(*reader->refreshes, 2);
}

// The real Linux readers on a machine where most sources are missing: each failure is one Error line of
// the reader that met it, and the record is still built with those fields empty.
TEST_F(WorkstationBuildTest, LinuxReadersThatFailStillGiveARecord) {
  TempDir empty_root;
  ScopedEnv no_display("DISPLAY", "");
  auto service =
      this->service(std::make_shared<FakeUserFacts>(), std::make_unique<linux::ProcSystemFactsReader>(empty_root.path()),
                    std::make_unique<linux::PowerSupplyBatteryReader>(fs::path(PELTO_FIXTURES_DIR) / "power_supply" /
                                                                      "energy"),
                    std::make_unique<linux::XrandrDisplayReader>(),
                    std::make_unique<linux::DmiHardwareProfileReader>(empty_root.path()));
  LogCapture log;
  const auto r = service->build();

  EXPECT_TRUE(log.contains("ERROR pelto::services::linux::proc_system_facts_reader Failed to list the processors."));
  EXPECT_TRUE(log.contains(
      "ERROR pelto::services::linux::proc_system_facts_reader Failed to read the operating-system version."));
  EXPECT_TRUE(log.contains("ERROR pelto::services::linux::xrandr_display_reader Failed to list the displays."));
  EXPECT_TRUE(log.contains("INFO pelto::services::linux::dmi_hardware_profile_reader This machine has no DMI tables"));
  EXPECT_EQ(r.cpu_manufacturer, "");
  EXPECT_EQ(r.cpu_count, 0u);
  EXPECT_EQ(r.os_version, "");
  EXPECT_TRUE(r.screens.empty());
  EXPECT_EQ(r.manufacturer_name, "");
  EXPECT_EQ(r.serial_number, "");
  // The battery of the laptop fixture (40 % charged, 90 % healthy) goes through.
  ASSERT_EQ(r.batteries.size(), 1u);
  EXPECT_FLOAT_EQ(r.batteries[0].state_of_charge, 40);
  EXPECT_FLOAT_EQ(r.batteries[0].state_of_health, 90);
  EXPECT_TRUE(r.is_laptop);
  EXPECT_EQ(r.id, r.workstation_id);
  EXPECT_EQ(r.structure_id, "structure-7");
}

TEST(WorkstationDebugText, ListsTheFieldsInDeclarationOrder) {
  WorkstationConfiguration r;
  r.timestamp = 1700000000;
  r.id = r.workstation_id = "ws";
  r.agent_version = "9.8.7";
  r.user_realname = "Ann \"A\"";
  r.load_average = 0.5;
  r.cpu_count = 8;
  r.cpu_used = 0.1f;
  r.installed_applications = {{5, "vim", std::nullopt}};
  r.batteries = {make_workstation_battery(battery(0.4f, "S1"))};
  r.screens = {make_workstation_screen({.id = 2, .width = 800, .height = 600, .mode = std::nullopt})};
  r.is_laptop = true;
  EXPECT_EQ(
      r.debug_text(),
      "WorkstationConfiguration { timestamp: 1700000000, id: \"ws\", agent_version: \"9.8.7\", workstation_id: \"ws\", "
      "user_id: \"\", user_local_id: \"\", structure_id: \"\", team_id: \"\", user_realname: \"Ann \\\"A\\\"\", "
      "user_account: \"\", device_name: \"\", model: \"\", uptime: 0, os_name: \"\", arch: \"\", os_version: \"\", "
      "hostname: \"\", total_memory: 0, used_memory: 0, load_average: 0.5, cpu_count: 8, cpu_used: 0.1, "
      "cpu_manufacturer: \"\", cpu_model: \"\", cpu_arch: \"\", "
      "installed_applications: [Application { timestamp: 5, name: \"vim\", path: None }], "
      "batteries: [WorkstationBattery { state_of_health: 90.0, state_of_charge: 40.0, energy: 73872.0, "
      "energy_full: 184680.0, energy_full_design: 205200.0, energy_rate: 9.876, state: \"discharging\", "
      "voltage: 12.18, temperature: None, vendor: Some(\"SMP\"), model: None, serial_number: Some(\"S1\"), "
      "technology: \"unknown\", cycle_count: Some(123), time_to_full: None, time_to_empty: Some(7480.0) }], "
      "screens: [WorkstationScreen { id: 2, name: \"Display 2\", x: 0, y: 0, width: 800, height: 600, "
      "rotation: 0.0, scale_factor: 1.0, frequency: 0.0, is_primary: false }], "
      "manufacturer_name: \"\", manufacturer_model: \"\", serial_number: \"\", os_caption: None, domain: None, "
      "is_laptop: true, system_startup_delay: None }");
}

}  // namespace
}  // namespace pelto::services
