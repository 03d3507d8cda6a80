#include "services/linux/proc_system_facts_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

const fs::path FIXTURES = fs::path(PELTO_FIXTURES_DIR) / "proc";

TEST(ParseMeminfo, UsedIsTotalLessAvailableInBytes) {
  auto memory = parse_meminfo(read_file(FIXTURES / "meminfo"));
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(memory->total, 16318256ull * 1024);
  EXPECT_EQ(memory->used, (16318256ull - 9876543ull) * 1024);
}

TEST(ParseMeminfo, RejectsMissingOrMalformedFigures) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"MemFree: 10 kB\nMemAvailable: 5 kB\n", "MemTotal is missing"},
      {"MemTotal: 10 kB\nMemFree: 5 kB\n", "MemAvailable is missing"},
      {"MemTotal: ten kB\nMemAvailable: 5 kB\n", "MemTotal: ten kB"},
      {"", "MemTotal is missing"},
  };
  for (const auto& c : cases) {
    auto memory = parse_meminfo(c.text);
    ASSERT_FALSE(memory) << c.text;
    EXPECT_NE(memory.error().find(c.error_part), std::string::npos) << memory.error();
  }
}

TEST(ParseMeminfo, AvailableAboveTotalGivesNoUsedMemory) {
  auto memory = parse_meminfo("MemTotal: 10 kB\nMemAvailable: 12 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->used, 0u);
}

TEST(ParseCpuinfo, OneEntryPerLogicalProcessor) {
  const auto processors = parse_cpuinfo(read_file(FIXTURES / "cpuinfo"));
  ASSERT_EQ(processors.size(), 2u);
  for (const auto& p : processors) {
    EXPECT_EQ(p.vendor, "GenuineIntel");
    EXPECT_EQ(p.brand, "Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz");
  }
  // A processor that reports no vendor or brand (as on many ARM kernels) is still counted.
  const auto arm = parse_cpuinfo("processor\t: 0\nBogoMIPS\t: 108.00\n\nprocessor\t: 1\nBogoMIPS\t: 108.00\n");
  EXPECT_EQ(arm, (std::vector<ProcessorInfo>{{}, {}}));
  EXPECT_TRUE(parse_cpuinfo("").empty());
}

TEST(ParseProcStat, BusyIsEverythingButIdleAndIowait) {
  auto times = parse_proc_stat(read_file(FIXTURES / "stat-before"));
  ASSERT_TRUE(times) << times.error();
  EXPECT_EQ(*times, (CpuTimes{1500, 10000}));
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu 1 2\n"));
  EXPECT_FALSE(parse_proc_stat("cpu 1 x 3 4\n"));
}

TEST(CpuUsageBetween, ShareOfBusyTimeInPercent) {
  EXPECT_FLOAT_EQ(cpu_usage_between({1500, 10000}, {2300, 11500}), 800.0f / 1500.0f * 100.0f);
  EXPECT_FLOAT_EQ(cpu_usage_between({0, 0}, {1500, 10000}), 15.0f);
  EXPECT_EQ(cpu_usage_between({1500, 10000}, {1500, 10000}), 0.0f);
  // Counters that went backwards give no figure rather than a wild one.
  EXPECT_EQ(cpu_usage_between({1500, 10000}, {1000, 9000}), 0.0f);
}

TEST(ParseOsReleaseVersion, UnquotesTheVersionId) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"NAME=Fedora\nVERSION_ID=39\n", "39"},
      {"VERSION_ID='22.04'\n", "22.04"},
      {"VERSION_ID=\"1.\\\"2\\\"\"\n", "1.\"2\""},
      {"PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nNAME=\"Debian GNU/Linux\"\n", std::nullopt},
      {"VERSION_ID=\"\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_release_version(c.text), c.version) << c.text;
}

TEST(ParseUptime, WholeSecondsOfTheFirstFigure) {
  EXPECT_EQ(parse_uptime("35042.77 131842.12\n").value(), 35042u);
  EXPECT_FALSE(parse_uptime(""));
  EXPECT_FALSE(parse_uptime("soon 1.0\n"));
  EXPECT_FALSE(parse_uptime("1e30 1.0\n")) << "no whole number of seconds holds it";
  EXPECT_EQ(parse_uptime("18446744073709549568 0\n").value(), 18446744073709549568u);
}

class ProcRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"uptime", "meminfo", "cpuinfo"}) {
      write_file(root_ / "proc" / name, read_file(FIXTURES / name));
    }
    write_file(root_ / "proc/stat", read_file(FIXTURES / "stat-before"));
    write_file(root_ / "etc/os-release", read_file(FIXTURES / "os-release"));
  }

  TempDir dir_;
  fs::path root_ = dir_.path();
};

TEST_F(ProcRoot, RefreshReadsEveryFactAndMeasuresProcessorUseBetweenRefreshes) {
  LogCapture log;
  ProcSystemFactsReader reader(root_);
  const auto first = reader.refresh();
  EXPECT_EQ(first.uptime, 35042u);
  EXPECT_EQ(first.os_version, "12");
  EXPECT_EQ(first.total_memory, 16318256ull * 1024);
  EXPECT_EQ(first.used_memory, (16318256ull - 9876543ull) * 1024);
  EXPECT_EQ(first.processors.size(), 2u);
  EXPECT_FLOAT_EQ(first.cpu_usage, 15.0f);  // since boot
  EXPECT_TRUE(first.host_name.has_value());
  EXPECT_TRUE(first.cpu_arch.has_value());
  EXPECT_GE(first.load_average, 0.0);

  write_file(root_ / "proc/stat", read_file(FIXTURES / "stat-after"));
  const auto second = reader.refresh();
  EXPECT_FLOAT_EQ(second.cpu_usage, 800.0f / 1500.0f * 100.0f);

  // Another reader has its own starting point.
  EXPECT_FLOAT_EQ(ProcSystemFactsReader(root_).refresh().cpu_usage, 2300.0f / 11500.0f * 100.0f);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ProcRoot, FallsBackToTheVendorOsRelease) {
  fs::remove(root_ / "etc/os-release");
  write_file(root_ / "usr/lib/os-release", "VERSION_ID=\"13\"\n");
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().os_version, "13");
}

TEST_F(ProcRoot, UnreadableSourcesAreLoggedAndLeaveTheirFactsEmpty) {
  for (const char* name : {"proc/uptime", "proc/meminfo", "proc/cpuinfo", "proc/stat", "etc/os-release"}) {
    fs::remove(root_ / name);
  }
  LogCapture log;
  const auto facts = ProcSystemFactsReader(root_).refresh();
  EXPECT_EQ(facts.uptime, 0u);
  EXPECT_EQ(facts.os_version, std::nullopt);
  EXPECT_EQ(facts.total_memory, 0u);
  EXPECT_EQ(facts.used_memory, 0u);
  EXPECT_TRUE(facts.processors.empty());
  EXPECT_EQ(facts.cpu_usage, 0.0f);

  const std::string target = "ERROR pelto::services::linux::proc_system_facts_reader ";
  for (const char* what : {"Failed to read the uptime. ", "Failed to read the operating-system version. ",
                           "Failed to read the memory figures. ", "Failed to list the processors. ",
                           "Failed to read the processor use. "}) {
    EXPECT_EQ(log.count(target + what), 1u) << what;
  }
  EXPECT_EQ(log.records().size(), 5u);
}

TEST_F(ProcRoot, MissingVersionIdIsLogged) {
  write_file(root_ / "etc/os-release", "NAME=\"Debian GNU/Linux\"\n");
  LogCapture log;
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().os_version, std::nullopt);
  EXPECT_TRUE(log.contains("Failed to read the operating-system version. \"VERSION_ID is missing\""));
}

}  // namespace
}  // namespace pelto::services::linux
