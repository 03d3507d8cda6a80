#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "services/platform.h"

namespace pelto::services::linux {

// Total and used memory in bytes.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;

  bool operator==(const MemoryFigures&) const = default;
};

// Cumulative processor time over all processors, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;

  bool operator==(const CpuTimes&) const = default;
};

// Whole seconds since boot from the text of /proc/uptime.
[[nodiscard]] Result<std::uint64_t> parse_uptime(std::string_view text);
// Memory from the text of /proc/meminfo: used = MemTotal - MemAvailable.
[[nodiscard]] Result<MemoryFigures> parse_meminfo(std::string_view text);
// One entry per logical processor of /proc/cpuinfo, in its order.
std::vector<ProcessorInfo> parse_cpuinfo(std::string_view text);
// The aggregate "cpu" line of /proc/stat.
[[nodiscard]] Result<CpuTimes> parse_proc_stat(std::string_view text);
// Busy share of the time between two readings, in percent; 0 when no time has passed.
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after);
// VERSION_ID of an os-release text, unquoted; absent when the text has none.
std::optional<std::string> parse_os_release_version(std::string_view text);

// System facts from /proc, /etc/os-release and the kernel. The processor use of the first refresh
// covers the time since boot.
class ProcSystemFactsReader : public SystemFactsReader {
 public:
  explicit ProcSystemFactsReader(std::filesystem::path root = "/");
  SystemFacts refresh() override;

 private:
  std::filesystem::path root_;
  CpuTimes previous_;
};

}  // namespace pelto::services::linux
