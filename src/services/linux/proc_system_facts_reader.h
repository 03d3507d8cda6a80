#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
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
// One entry per logical processor of /proc/cpuinfo, in its order. An ARM processor's vendor and model
// come from its implementer and part codes; a processor whose model is still unknown takes the board's
// model (the device tree's), when given.
std::vector<ProcessorInfo> parse_cpuinfo(std::string_view text, std::string_view board_model = {});
// The size of a memory block from the text of block_size_bytes (hexadecimal).
[[nodiscard]] Result<std::uint64_t> parse_memory_block_size(std::string_view text);
// The aggregate "cpu" line of /proc/stat.
[[nodiscard]] Result<CpuTimes> parse_proc_stat(std::string_view text);
// Busy share of the time between two readings, in percent; 0 when no time has passed.
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after);
// The release of the system: on Debian the full release of debian_version, else the first of
// VERSION_ID, BUILD_ID and VERSION_CODENAME of os-release; absent when none is given.
std::optional<std::string> parse_os_version(const std::map<std::string, std::string>& os_release,
                                            std::string_view debian_version = {});

// System facts from /proc, /sys, /etc/os-release and the kernel. The total memory is that of the online
// memory blocks, MemTotal where the kernel lists no blocks. The processor use of the first refresh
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
