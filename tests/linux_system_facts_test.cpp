/*
 * Tests the Linux system-facts code. The plain parsers for /proc text, os-release and sysfs values
 * are checked on fixture text. ProcSystemFactsReader is then pointed at a temporary root that the
 * ProcRoot fixture fills with copies of those files. Each refresh reads every source under that
 * root, and a reader keeps its previous /proc/stat counters, so processor use is measured between
 * its own refreshes. A missing required source leaves its fact zero or empty and logs one error,
 * while debian_version, the memory blocks and the device-tree model only refine a fact when
 * present.
 */
#include "services/linux/proc_system_facts_reader.h"

#include "services/linux/env_file.h"
#include "services/linux/user_facts_reader.h"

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

// Fixture folder under the compile-time fixtures directory; the Arch os-release is read from a
// sibling "linux" folder instead.
const fs::path FIXTURES = fs::path(PELTO_FIXTURES_DIR) / "proc";

TEST(ParseMeminfo, UsedIsTotalLessAvailableInBytes) {
  // meminfo figures are in kB, so each expected byte count is the kB value times 1024; used is
  // MemTotal less MemAvailable, not less MemFree.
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
  // Each case gives an input and a fragment that must appear in the error; a malformed figure is
  // reported by quoting its whole line, and empty input fails like a missing MemTotal.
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
  // Available 12 kB above total 10 kB would underflow an unsigned subtraction; the parser gives
  // zero used memory instead.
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
  // Two default-constructed ProcessorInfo entries, one per "processor" block, each with empty
  // vendor and brand.
  EXPECT_EQ(arm, (std::vector<ProcessorInfo>{{}, {}}));
  EXPECT_TRUE(parse_cpuinfo("").empty());
}

TEST(ParseCpuinfo, ArmProcessorsAreNamedByImplementerAndPartElseByTheBoard) {
  struct Case {
    const char* name;
    std::string text;
    const char* board_model;
    std::size_t count;
    ProcessorInfo first;
  };
  const auto fixture = [](const char* name) { return read_file(FIXTURES / name); };
  // Builds one synthetic ARM processor block from hexadecimal implementer and part codes; extra
  // inserts lines, such as a 32-bit model name, before the implementer line.
  const auto processor = [](const char* implementer, const char* part, const char* extra = "") {
    return std::string("processor\t: 0\n") + extra + "CPU implementer\t: " + implementer +
           "\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: " + part + "\nCPU revision\t: 1\n\n";
  };
  // Known implementer and part codes name vendor and brand; an unknown part takes the board model
  // as brand, or an empty brand without one; the QEMU block gets no vendor and the board as brand;
  // a 32-bit "model name" yields to the table name; x86 text keeps its own vendor and brand and
  // ignores the board.
  const std::vector<Case> cases = {
      {"Raspberry Pi 4", fixture("cpuinfo-raspberry-pi-4"), "Raspberry Pi 4 Model B Rev 1.1", 4, {"Arm", "Cortex-A72"}},
      {"Apple M1 under Asahi", fixture("cpuinfo-apple-m1"), "Apple Mac mini (M1, 2020)", 8, {"Apple", "Apple M1"}},
      {"Ampere Altra", fixture("cpuinfo-ampere-altra"), "", 4, {"Arm", "Neoverse-N1"}},
      {"QEMU's own processor", fixture("cpuinfo-qemu-virt"), "linux,dummy-virt", 2, {"", "linux,dummy-virt"}},
      {"AmpereOne", processor("0xc0", "0xac3"), "", 1, {"Ampere", "AmpereOne"}},
      {"Snapdragon", processor("0x51", "0x805"), "", 1, {"Qualcomm", "Kryo 4XX Silver"}},
      {"Jetson Xavier", processor("0x4e", "0x004"), "", 1, {"NVIDIA", "Carmel"}},
      {"ThunderX2", processor("0x43", "0x0af"), "", 1, {"Cavium", "ThunderX2 99XX"}},
      {"A64FX", processor("0x46", "0x001"), "", 1, {"Fujitsu", "A64FX"}},
      {"Kunpeng", processor("0x48", "0xd01"), "", 1, {"HiSilicon", "Kunpeng-920"}},
      {"unknown part", processor("0x51", "0x999"), "Acme board", 1, {"Qualcomm", "Acme board"}},
      {"unknown part, no board", processor("0x51", "0x999"), "", 1, {"Qualcomm", ""}},
      {"32-bit kernel", processor("0x41", "0xd08", "model name\t: ARMv7 Processor rev 3 (v7l)\n"), "", 1,
       {"Arm", "Cortex-A72"}},
      {"x86 keeps its own texts", fixture("cpuinfo"), "some board", 2,
       {"GenuineIntel", "Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processors = parse_cpuinfo(c.text, c.board_model);
    ASSERT_EQ(processors.size(), c.count);
    // Only the first processor is compared; the count check covers how many blocks were found.
    EXPECT_EQ(processors.front().vendor, c.first.vendor);
    EXPECT_EQ(processors.front().brand, c.first.brand);
  }
}

TEST(ParseProcStat, BusyIsEverythingButIdleAndIowait) {
  // stat-before yields busy ticks of 1500 out of 10000 total ticks, where the total also includes
  // idle and iowait.
  auto times = parse_proc_stat(read_file(FIXTURES / "stat-before"));
  ASSERT_TRUE(times) << times.error();
  EXPECT_EQ(*times, (CpuTimes{1500, 10000}));
  // A per-core line alone is not accepted, two figures are too few, and one non-numeric figure
  // fails the whole parse.
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu 1 2\n"));
  EXPECT_FALSE(parse_proc_stat("cpu 1 x 3 4\n"));
}

TEST(CpuUsageBetween, ShareOfBusyTimeInPercent) {
  // Usage is the busy delta over the total delta: 2300-1500 = 800 busy of 11500-10000 = 1500
  // ticks, about 53.3 percent; from zero counters it is 1500/10000 = 15 percent.
  EXPECT_FLOAT_EQ(cpu_usage_between({1500, 10000}, {2300, 11500}), 800.0f / 1500.0f * 100.0f);
  EXPECT_FLOAT_EQ(cpu_usage_between({0, 0}, {1500, 10000}), 15.0f);
  // Equal samples give a zero total delta, and the result is 0 rather than a division by zero.
  EXPECT_EQ(cpu_usage_between({1500, 10000}, {1500, 10000}), 0.0f);
  // Counters that went backwards give no figure rather than a wild one.
  EXPECT_EQ(cpu_usage_between({1500, 10000}, {1000, 9000}), 0.0f);
}

TEST(ParseOsVersion, TheFullReleaseThenVersionIdThenBuildIdOrCodeName) {
  struct Case {
    const char* name;
    const char* os_release;
    const char* debian_version;
    std::optional<std::string> version;
  };
  const std::string debian = read_file(FIXTURES / "os-release");
  const std::string arch = read_file(fs::path(PELTO_FIXTURES_DIR) / "linux/os-release-arch");
  // For ID=debian a release such as 12.11 in debian_version wins, but trixie/sid yields to
  // VERSION_CODENAME; otherwise VERSION_ID comes first; Ubuntu and other Debian-like systems
  // ignore debian_version; single or double quotes are stripped and empty values are skipped.
  const Case cases[] = {
      {"Debian 12.11", debian.c_str(), "12.11\n", "12.11"},
      {"Debian without debian_version", debian.c_str(), "", "12"},
      {"Debian testing", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nNAME=\"Debian GNU/Linux\"\n"
                         "VERSION_CODENAME=trixie\nID=debian\n", "trixie/sid\n", "trixie"},
      {"Ubuntu", "NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nVERSION_CODENAME=noble\nID=ubuntu\nID_LIKE=debian\n",
       "trixie/sid\n", "24.04"},
      {"a derivative with Debian's release file", "NAME=\"LMDE\"\nVERSION_ID=\"6\"\nID=linuxmint\nID_LIKE=debian\n",
       "12.7\n", "6"},
      {"Arch Linux", arch.c_str(), "", "rolling"},
      {"Fedora", "NAME=Fedora\nVERSION_ID=39\nID=fedora\n", "", "39"},
      {"quoted", "VERSION_ID='22.04'\n", "", "22.04"},
      {"empty values count as none", "VERSION_ID=\"\"\nBUILD_ID=\nVERSION_CODENAME=sid\n", "", "sid"},
      {"none", "NAME=\"Some Linux\"\nID=some\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // parse_env_file turns the os-release text into key/value pairs before parse_os_version
    // chooses among them.
    EXPECT_EQ(parse_os_version(parse_env_file(c.os_release), c.debian_version), c.version) << c.name;
  }
}

TEST(ParseMemoryBlockSize, Hexadecimal) {
  // block_size_bytes is hexadecimal without a prefix: 8000000 is 128 MiB and 80000000 is 2 GiB;
  // empty text, zero and unit suffixes are rejected.
  EXPECT_EQ(parse_memory_block_size("8000000\n").value(), 128ull << 20);
  EXPECT_EQ(parse_memory_block_size("80000000").value(), 2ull << 30);
  EXPECT_FALSE(parse_memory_block_size(""));
  EXPECT_FALSE(parse_memory_block_size("0\n"));
  EXPECT_FALSE(parse_memory_block_size("128M\n"));
}

TEST(ParseUptime, WholeSecondsOfTheFirstFigure) {
  // Only the first figure is kept, truncated to whole seconds; the second figure is ignored.
  EXPECT_EQ(parse_uptime("35042.77 131842.12\n").value(), 35042u);
  EXPECT_FALSE(parse_uptime(""));
  EXPECT_FALSE(parse_uptime("soon 1.0\n"));
}

class ProcRoot : public ::testing::Test {
 protected:
  // Copies the fixtures into root_/proc and root_/etc so the reader sees a complete system;
  // stat-before serves as proc/stat.
  void SetUp() override {
    for (const char* name : {"uptime", "meminfo", "cpuinfo"}) {
      write_file(root_ / "proc" / name, read_file(FIXTURES / name));
    }
    write_file(root_ / "proc/stat", read_file(FIXTURES / "stat-before"));
    write_file(root_ / "etc/os-release", read_file(FIXTURES / "os-release"));
  }

  TempDir dir_;
  // Relies on dir_ being declared first, since members are initialised in declaration order.
  fs::path root_ = dir_.path();
};

TEST_F(ProcRoot, RefreshReadsEveryFactAndMeasuresProcessorUseBetweenRefreshes) {
  LogCapture log;
  ProcSystemFactsReader reader(root_);
  // The first refresh has no earlier sample, so cpu_usage is measured against zero counters, that
  // is since boot: 1500/10000 = 15 percent.
  const auto first = reader.refresh();
  EXPECT_EQ(first.uptime, 35042u);
  EXPECT_EQ(first.os_version, "12");
  EXPECT_EQ(first.total_memory, 16318256ull * 1024);
  EXPECT_EQ(first.used_memory, (16318256ull - 9876543ull) * 1024);
  EXPECT_EQ(first.processors.size(), 2u);
  EXPECT_FLOAT_EQ(first.cpu_usage, 15.0f);  // since boot
  // No fixture supplies host name, architecture or load average, so only their presence or range
  // is checked.
  EXPECT_TRUE(first.host_name.has_value());
  EXPECT_TRUE(first.cpu_arch.has_value());
  EXPECT_GE(first.load_average, 0.0);

  // Replacing proc/stat between refreshes makes the second figure the delta between the two
  // samples.
  write_file(root_ / "proc/stat", read_file(FIXTURES / "stat-after"));
  const auto second = reader.refresh();
  EXPECT_FLOAT_EQ(second.cpu_usage, 800.0f / 1500.0f * 100.0f);

  // Another reader has its own starting point.
  EXPECT_FLOAT_EQ(ProcSystemFactsReader(root_).refresh().cpu_usage, 2300.0f / 11500.0f * 100.0f);
  // A complete root produces no log records.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ProcRoot, FallsBackToTheVendorOsRelease) {
  // Without etc/os-release the reader falls back to usr/lib/os-release.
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
    // Each missing source logs exactly one ERROR line with this target and message prefix, five in
    // all.
    EXPECT_EQ(log.count(target + what), 1u) << what;
  }
  EXPECT_EQ(log.records().size(), 5u);
}

TEST_F(ProcRoot, DebianGivesItsFullReleaseAndAMissingVersionIsNoError) {
  write_file(root_ / "etc/debian_version", "12.11\n");
  // etc/debian_version turns the fixture's VERSION_ID of 12 into 12.11.
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().os_version, "12.11");

  fs::remove(root_ / "etc/debian_version");
  write_file(root_ / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\n");
  LogCapture log;
  // An os-release without any version key yields no version and, unlike an unreadable file, logs
  // nothing.
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().os_version, std::nullopt);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ProcRoot, TotalMemoryIsThatOfTheOnlineMemoryBlocks) {
  const fs::path memory = root_ / "sys/devices/system/memory";
  write_file(memory / "block_size_bytes", "8000000\n");
  write_file(memory / "auto_online_blocks", "online\n");
  // Seven blocks count as online: 0 to 3, 32 and 33 by their "online" file, and 35 by its state;
  // 34 and 36 are offline, and "power" is not a memory block.
  for (int block : {0, 1, 2, 3, 32, 33}) write_file(memory / ("memory" + std::to_string(block)) / "online", "1\n");
  write_file(memory / "memory34/online", "0\n");
  // A block that cannot be taken off line may have no "online" file.
  write_file(memory / "memory35/state", "online\n");
  write_file(memory / "memory36/state", "offline\n");
  fs::create_directories(memory / "power");
  const std::uint64_t block = 128ull << 20;
  // 7 blocks of 128 MiB give 896 MiB, which replaces MemTotal as the total.
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().total_memory, 7 * block);
  // The used memory stays what the kernel counts.
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().used_memory, (16318256ull - 9876543ull) * 1024);

  // Without a readable block size, or without blocks, MemTotal serves.
  write_file(memory / "block_size_bytes", "none\n");
  // An unparsable block size makes the reader use MemTotal.
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().total_memory, 16318256ull * 1024);
  write_file(memory / "block_size_bytes", "8000000\n");
  for (int block : {0, 1, 2, 3, 32, 33, 34, 35, 36}) fs::remove_all(memory / ("memory" + std::to_string(block)));
  // With the blocks removed but a valid block size, MemTotal is used again.
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().total_memory, 16318256ull * 1024);
}

TEST_F(ProcRoot, ArmBoardNamesTheProcessorsThatTheTableDoesNotKnow) {
  write_file(root_ / "proc/cpuinfo", read_file(FIXTURES / "cpuinfo-qemu-virt"));
  // The device-tree model ends in a NUL byte, so 17 bytes are written for 16 characters; the
  // expected brand carries no NUL.
  write_file(root_ / "sys/firmware/devicetree/base/model", std::string("linux,dummy-virt\0", 17));
  const auto processors = ProcSystemFactsReader(root_).refresh().processors;
  EXPECT_EQ(processors, (std::vector<ProcessorInfo>{{"", "linux,dummy-virt"}, {"", "linux,dummy-virt"}}));
}

TEST_F(ProcRoot, ProcessorArchitectureInTheNotationOfTheSystemRecord) {
  // The architecture must match LinuxUserFactsReader's form, so both readers report it in one
  // notation.
  EXPECT_EQ(ProcSystemFactsReader(root_).refresh().cpu_arch, LinuxUserFactsReader().architecture());
}

}  // namespace
}  // namespace pelto::services::linux
