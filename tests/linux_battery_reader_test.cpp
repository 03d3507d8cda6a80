/*
 * Checks the sysfs power-supply battery reader at two levels. read_batteries runs on fixture trees
 * or on trees built in a temporary folder, and the tests check which entries count as batteries
 * and what gets logged. parse_power_supply and is_system_battery get attribute maps directly,
 * which pins the derived figures. Files give micro-units (7600000 becomes 7.6 V), and energies
 * come out in joules, that is watt-hours times 3600. A log capture checks that good input logs
 * nothing and that each unreadable battery logs one error.
 */
#include "services/linux/power_supply_battery_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// Fixture trees live under the build-time fixtures folder, and each subfolder is handed to the
// reader as the root it reads below.
const fs::path FIXTURES = fs::path(PELTO_FIXTURES_DIR) / "power_supply";

TEST(PowerSupplyBatteryReader, LaptopWithEnergyFiles) {
  LogCapture log;
  const auto batteries = PowerSupplyBatteryReader(FIXTURES / "energy").read_batteries();
  // The mains adapter and the mouse's battery (scope Device) are no batteries of the workstation.
  ASSERT_EQ(batteries.size(), 1u);
  const auto& b = batteries[0];
  EXPECT_FLOAT_EQ(b.energy, 20.52f * 3600);
  EXPECT_FLOAT_EQ(b.energy_full, 51.3f * 3600);
  EXPECT_FLOAT_EQ(b.energy_full_design, 57.0f * 3600);
  // Health is energy_full over energy_full_design, 51.3 / 57 = 0.9, and charge is energy over
  // energy_full, 20.52 / 51.3 = 0.4.
  EXPECT_FLOAT_EQ(b.state_of_health, 0.9f);
  EXPECT_FLOAT_EQ(b.state_of_charge, 0.4f);
  EXPECT_FLOAT_EQ(b.energy_rate, 9.876f);
  EXPECT_FLOAT_EQ(b.voltage, 12.18f);
  EXPECT_EQ(b.state, "discharging");
  EXPECT_EQ(b.temperature, std::nullopt);
  EXPECT_EQ(b.vendor, "SMP");
  EXPECT_EQ(b.model, "01AV431");
  EXPECT_EQ(b.serial_number, "1234");
  EXPECT_EQ(b.technology, "Li-poly");
  EXPECT_EQ(b.cycle_count, 123u);
  EXPECT_EQ(b.time_to_full, std::nullopt);
  ASSERT_TRUE(b.time_to_empty);
  // Time to empty is the remaining energy over the draw: 20.52 Wh / 9.876 W ≈ 2.08 h ≈ 7480 s, so
  // half a second of float rounding is allowed.
  EXPECT_NEAR(*b.time_to_empty, 20.52 / 9.876 * 3600, 0.5);
  // The skipped mains adapter and device battery are left out silently; they are not failures.
  EXPECT_TRUE(log.records().empty());
}

TEST(PowerSupplyBatteryReader, BatteryWithChargeFilesUsesTheVoltage) {
  const auto batteries = PowerSupplyBatteryReader(FIXTURES / "charge").read_batteries();
  // BAT2 is an empty slot (present 0).
  ASSERT_EQ(batteries.size(), 1u);
  const auto& b = batteries[0];
  // Charges in ampere-hours become energies through a voltage, here 8 V: 1.5 Ah × 8 V × 3600 =
  // 43200 J.
  EXPECT_FLOAT_EQ(b.energy, 1.5f * 8 * 3600);
  EXPECT_FLOAT_EQ(b.energy_full, 3.0f * 8 * 3600);
  EXPECT_FLOAT_EQ(b.energy_full_design, 4.0f * 8 * 3600);
  EXPECT_FLOAT_EQ(b.state_of_health, 0.75f);
  EXPECT_FLOAT_EQ(b.state_of_charge, 0.5f);
  EXPECT_FLOAT_EQ(b.energy_rate, 8.0f);  // |-1 A| x 8 V
  EXPECT_FLOAT_EQ(b.voltage, 8.0f);
  EXPECT_EQ(b.state, "charging");
  ASSERT_TRUE(b.temperature);
  EXPECT_FLOAT_EQ(*b.temperature, 303.65f);
  EXPECT_EQ(b.vendor, std::nullopt);
  EXPECT_EQ(b.model, "DELL 5XJ28");
  EXPECT_EQ(b.technology, "Li-ion");
  EXPECT_EQ(b.cycle_count, std::nullopt);
  ASSERT_TRUE(b.time_to_full);
  // Time to full is the missing energy over the rate: (3.0 − 1.5) × 8 × 3600 / 8 W = 5400 s.
  EXPECT_FLOAT_EQ(*b.time_to_full, 5400.0f);
  EXPECT_EQ(b.time_to_empty, std::nullopt);
}

TEST(PowerSupplyBatteryReader, UnreadableBatteryIsLeftOutAndLogged) {
  TempDir root;
  const auto folder = root / "sys/class/power_supply";
  write_file(folder / "BAT0/type", "Battery\n");
  // The unparsable value drops BAT0 as a whole, while BAT1, with only a capacity, is still read,
  // so one bad battery does not stop the others.
  write_file(folder / "BAT0/energy_now", "n/a\n");
  write_file(folder / "BAT1/type", "Battery\n");
  write_file(folder / "BAT1/capacity", "70\n");
  LogCapture log;
  const auto batteries = PowerSupplyBatteryReader(root.path()).read_batteries();
  ASSERT_EQ(batteries.size(), 1u);
  EXPECT_FLOAT_EQ(batteries[0].state_of_charge, 0.7f);
  ASSERT_EQ(log.records().size(), 1u);
  // The log line quotes the error text, so the quotes around the bad value appear escaped twice.
  EXPECT_EQ(log.records()[0],
            "ERROR pelto::services::linux::power_supply_battery_reader Failed to read the battery \"BAT0\". "
            "\"The battery's energy_now is not a number: \\\"n/a\\\"\"");
}

TEST(PowerSupplyBatteryReader, NoPowerSupplyFolderMeansNoBattery) {
  TempDir root;
  LogCapture log;
  // A missing power_supply folder is a machine without batteries, so it yields an empty list and
  // no log line.
  EXPECT_TRUE(PowerSupplyBatteryReader(root.path()).read_batteries().empty());
  EXPECT_TRUE(log.records().empty());
}

TEST(PowerSupplyBatteryReader, UnlistableFolderIsLogged) {
  TempDir root;
  // A plain file where the folder should be makes listing fail, and unlike a missing folder this
  // is logged as an error.
  write_file(root / "sys/class/power_supply", "not a folder");
  LogCapture log;
  EXPECT_TRUE(PowerSupplyBatteryReader(root.path()).read_batteries().empty());
  EXPECT_TRUE(log.contains("ERROR pelto::services::linux::power_supply_battery_reader Failed to list the batteries."));
}

TEST(ParsePowerSupply, StateFollowsTheStatus) {
  struct Case {
    PowerSupplyAttributes attributes;
    const char* state;
  };
  // With only a capacity, Discharging stays as it is, but energy_now 0 while discharging becomes
  // "empty". "Not charging", "Unknown" and no status at all all map to "unknown".
  const Case cases[] = {
      {{{"status", "Charging"}}, "charging"},
      {{{"status", "Discharging"}, {"capacity", "12"}}, "discharging"},
      {{{"status", "Discharging"}, {"energy_now", "0"}, {"energy_full", "50000000"}}, "empty"},
      {{{"status", "Full"}}, "full"},
      {{{"status", "Not charging"}}, "unknown"},
      {{{"status", "Unknown"}}, "unknown"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) {
    auto battery = parse_power_supply(c.attributes);
    ASSERT_TRUE(battery);
    // The status text is printed on failure to tell the cases apart; the empty map has none to
    // print.
    EXPECT_EQ(battery->state, c.state) << (c.attributes.empty() ? "" : c.attributes.begin()->second);
  }
}

TEST(ParsePowerSupply, MissingFiguresStayEmptyOrAbsent) {
  // A battery that gives only its capacity: no energies, no health, no times.
  auto battery = parse_power_supply({{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}});
  ASSERT_TRUE(battery);
  EXPECT_FLOAT_EQ(battery->state_of_charge, 0.4f);
  // Absent figures are 0 for plain floats and nullopt for optional ones, and technology falls back
  // to "unknown".
  EXPECT_EQ(battery->state_of_health, 0.0f);
  EXPECT_EQ(battery->energy, 0.0f);
  EXPECT_EQ(battery->energy_rate, 0.0f);
  EXPECT_EQ(battery->time_to_empty, std::nullopt);
  EXPECT_EQ(battery->technology, "unknown");
  EXPECT_EQ(battery->cycle_count, std::nullopt);

  // Charge files without any voltage cannot be turned into energies.
  battery = parse_power_supply({{"charge_now", "1000000"}, {"charge_full", "2000000"}, {"capacity", "50"}});
  ASSERT_TRUE(battery);
  EXPECT_EQ(battery->energy, 0.0f);
  EXPECT_FLOAT_EQ(battery->state_of_charge, 0.5f);
}

TEST(ParsePowerSupply, KernelTimesAndDesignVoltage) {
  auto battery = parse_power_supply({{"status", "Discharging"},
                                     {"charge_now", "2000000"},
                                     {"charge_full", "4000000"},
                                     {"voltage_min_design", "7600000"},
                                     {"time_to_empty_now", "3600"},
                                     {"technology", "Unknown"}});
  ASSERT_TRUE(battery);
  // Without voltage_now the voltage is voltage_min_design, 7600000 → 7.6 V, so 2 Ah × 7.6 V × 3600
  // = 54720 J. A time_to_empty_now from the kernel is kept as given, in seconds.
  EXPECT_FLOAT_EQ(battery->voltage, 7.6f);
  EXPECT_FLOAT_EQ(battery->energy, 2.0f * 7.6f * 3600);
  EXPECT_EQ(battery->time_to_empty, 3600.0f);
  EXPECT_EQ(battery->technology, "unknown");
}

TEST(ParsePowerSupply, ChargesBecomeEnergiesAtTheDesignVoltageWhateverThePresentOne) {
  // The two present voltages lie above and below the 11.1 V design voltage, and both must give the
  // same energies, which shows the energies do not follow voltage_now.
  for (const char* present : {"12300000", "11600000"}) {
    SCOPED_TRACE(present);
    auto battery = parse_power_supply({{"status", "Discharging"},
                                       {"charge_now", "2000000"},
                                       {"charge_full", "4000000"},
                                       {"charge_full_design", "4400000"},
                                       {"current_now", "1000000"},
                                       {"voltage_min_design", "11100000"},
                                       {"voltage_now", present}});
    ASSERT_TRUE(battery);
    // 4.4 Ah × 11.1 V × 3600 = 175824 J. Health is 4.0 / 4.4 ≈ 0.909 whatever the voltage, since
    // both charges scale by the same factor.
    EXPECT_FLOAT_EQ(battery->energy_full_design, 4.4f * 11.1f * 3600);
    EXPECT_FLOAT_EQ(battery->energy_full, 4.0f * 11.1f * 3600);
    EXPECT_FLOAT_EQ(battery->energy, 2.0f * 11.1f * 3600);
    EXPECT_FLOAT_EQ(battery->state_of_charge, 0.5f);
    EXPECT_FLOAT_EQ(battery->state_of_health, 4.0f / 4.4f);
    // The voltage and the power are what the battery gives now.
    const float volts = std::stof(present) / 1e6f;
    EXPECT_FLOAT_EQ(battery->voltage, volts);
    // The power is 1 A times the present voltage, so in number it equals the volts.
    EXPECT_FLOAT_EQ(battery->energy_rate, volts);
  }
}

TEST(ParsePowerSupply, ChargeAboveFullIsCappedAtOne) {
  auto battery = parse_power_supply({{"energy_now", "52000000"}, {"energy_full", "50000000"},
                                     {"energy_full_design", "48000000"}});
  ASSERT_TRUE(battery);
  // 52 / 50 = 1.04 is clamped to 1.0, while health, 50 / 48 ≈ 1.04, passes through.
  EXPECT_EQ(battery->state_of_charge, 1.0f);
  // A new battery may hold more than its design energy; health is not capped.
  EXPECT_GT(battery->state_of_health, 1.0f);
}

TEST(IsSystemBattery, OnlyPresentBatteriesOfTheSystem) {
  // Missing scope and present attributes still count as a present system battery. Only a Device
  // scope, present 0 or a type other than Battery excludes an entry.
  EXPECT_TRUE(is_system_battery({{"type", "Battery"}}));
  EXPECT_TRUE(is_system_battery({{"type", "Battery"}, {"scope", "System"}, {"present", "1"}}));
  EXPECT_FALSE(is_system_battery({{"type", "Battery"}, {"scope", "Device"}}));
  EXPECT_FALSE(is_system_battery({{"type", "Battery"}, {"present", "0"}}));
  EXPECT_FALSE(is_system_battery({{"type", "Mains"}}));
  EXPECT_FALSE(is_system_battery({{"type", "USB"}}));
}

}  // namespace
}  // namespace pelto::services::linux
