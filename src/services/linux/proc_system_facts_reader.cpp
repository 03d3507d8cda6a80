/*
 * Gathers a snapshot of uptime, OS release, host name, memory, load, processors, processor use and
 * architecture, reading text files under root_ and asking the kernel directly for host name, load
 * and architecture. Each parser takes file text and returns a Result or a value, so it works on
 * any text given to it. refresh reads each file, passes the text to its parser, and logs each
 * failure while leaving that field as SystemFacts sets it, so one failure does not stop the
 * others. The only state kept between calls is previous_, the /proc/stat counters of the last
 * successful read, which cpu_usage_between compares the new counters against.
 */
#include "services/linux/proc_system_facts_reader.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/debug_text.h"
#include "base/logging.h"
#include "base/file_io.h"
#include "services/linux/arm_processors.h"
#include "services/linux/env_file.h"
#include "base/trim.h"
#include "services/linux/user_facts_reader.h"
#include "base/utf8.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::proc_system_facts_reader";

// Calls f(line) for every line of the text, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // An empty text never calls f, and a final line feed adds no empty last line. Example: "a\nb\n"
  // calls f("a"), then f("b").
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    // At npos, end + 1 wraps to 0, so without this break remove_prefix(0) would loop forever on
    // the last line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "key : value" with both sides trimmed; false when the line has no colon.
bool split_key_value(std::string_view line, char separator, std::string_view& key, std::string_view& value) {
  // Only the first separator splits, so the value may contain more of them: "model name : X: Y"
  // gives key "model name" and value "X: Y".
  const auto colon = line.find(separator);
  if (colon == std::string_view::npos) return false;
  key = trim(line.substr(0, colon));
  value = trim(line.substr(colon + 1));
  return true;
}

bool parse_unsigned(std::string_view text, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text, an empty string, a sign and values past 64 bits all fail, because the whole
  // text must be consumed without error. Example: "12kB" fails.
  return ec == std::errc() && end == text.data() + text.size();
}

// A hexadecimal number, with or without "0x".
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The emptiness check comes after the prefix is removed, so "0x" alone fails.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next blank-separated word of the text, removed from it.
std::string_view next_word(std::string_view& text) {
  // After a word is taken, text still begins with its blank, which the next call trims. Text with
  // no blank yields all of it at once and becomes empty, so repeated calls end with an empty word.
  text = trim(text);
  const auto end = text.find_first_of(" \t");
  const auto word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

// The size of the online memory blocks, absent when the folder lists none or cannot be read.
std::optional<std::uint64_t> online_memory(const std::filesystem::path& folder) {
  // An unreadable or zero block size gives nothing here, and the caller then uses MemTotal
  // instead.
  const auto block_size = read_text_file(folder / "block_size_bytes").and_then(parse_memory_block_size);
  if (!block_size) return std::nullopt;
  std::uint64_t online_blocks = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Only "memory" followed by one or more digits counts, such as memory32; a bare "memory" or
    // "memory_tiers" is skipped.
    if (!name.starts_with("memory") || name.size() == 6 ||
        name.find_first_not_of("0123456789", 6) != std::string::npos) {
      continue;
    }
    // Blocks that cannot be taken off line have no "online" file on some machines; "state" is always there.
    const auto online = read_text_file(it->path() / "online");
    // state is read only when online is missing. A missing state reads as empty, so that block
    // counts as offline.
    const auto state = online ? std::string() : read_text_file(it->path() / "state").value_or("");
    if (online ? trim(*online) == "1" : trim(state) == "online") ++online_blocks;
  }
  // An iteration error drops the partial count rather than report too little. Example: a block
  // size of 0x8000000 (134217728 bytes) with 16 online blocks gives 2147483648 bytes.
  if (ec || online_blocks == 0) return std::nullopt;
  return *block_size * online_blocks;
}

}  // namespace

// Only the first word, the seconds since boot, is used, and the rest of the text is ignored.
// Example: "12345.67 54321.00" gives 12345, because the cast drops the fraction.
Result<std::uint64_t> parse_uptime(std::string_view text) {
  auto rest = text;
  const auto word = next_word(rest);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), seconds);
  // 2^64: anything from there on has no whole-second value to convert to.
  constexpr double UNREPRESENTABLE = 18446744073709551616.0;
  // NaN, infinity, negative values and values of 2^64 or more are rejected, since casting them to
  // uint64_t would be undefined behaviour.
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds >= UNREPRESENTABLE) {
    return fail("The uptime is not a number: " + quote_text(trim(text)));
  }
  return static_cast<std::uint64_t>(seconds);
}

// Only MemTotal and MemAvailable lines are parsed. Other keys, and lines with no colon, are
// skipped. A "kB" unit is multiplied by 1024, a line with no unit is taken as bytes, and any other
// unit rejects the line. Example: "MemTotal: 16384 kB" gives 16777216.
Result<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  std::string bad_line;
  for_each_line(text, [&](std::string_view line) {
    std::string_view key;
    std::string_view value;
    if (!split_key_value(line, ':', key, value) || (key != "MemTotal" && key != "MemAvailable")) return;
    const auto number = next_word(value);
    const auto unit = trim(value);
    std::uint64_t amount = 0;
    if (!parse_unsigned(number, amount) || (unit != "kB" && !unit.empty())) {
      bad_line = std::string(line);
      return;
    }
    (key == "MemTotal" ? total : available) = unit.empty() ? amount : amount * 1024;
  });
  // A bad line fails the whole parse even when both figures were found, and only the last bad line
  // is quoted.
  if (!bad_line.empty()) return fail("Unexpected memory figure: " + quote_text(bad_line));
  if (!total) return fail("MemTotal is missing from the memory figures");
  if (!available) return fail("MemAvailable is missing from the memory figures");
  // used is clamped at zero when MemAvailable exceeds MemTotal, so the subtraction cannot wrap.
  return MemoryFigures{*total, *total > *available ? *total - *available : 0};
}

// Each "processor" line opens a new entry, and keys before the first one are ignored. A block with
// no other keys still gives a processor, whose brand can come only from board_model.
std::vector<ProcessorInfo> parse_cpuinfo(std::string_view text, std::string_view board_model) {
  // The implementer and part codes are kept beside info so that the ARM lookup runs only after all
  // keys of the block have been seen, whatever their order.
  struct Entry {
    ProcessorInfo info;
    std::optional<std::uint64_t> implementer;
    std::optional<std::uint64_t> part;
  };
  std::vector<Entry> entries;
  for_each_line(text, [&](std::string_view line) {
    std::string_view key;
    std::string_view value;
    if (!split_key_value(line, ':', key, value)) return;
    if (key == "processor") {
      entries.emplace_back();
    } else if (entries.empty()) {
      return;
    } else if (key == "vendor_id") {
      entries.back().info.vendor = make_utf8(value);
    } else if (key == "model name") {
      entries.back().info.brand = make_utf8(value);
    } else if (key == "CPU implementer") {
      entries.back().implementer = parse_hex(value);
    } else if (key == "CPU part") {
      entries.back().part = parse_hex(value);
    }
  });
  std::vector<ProcessorInfo> processors;
  for (auto& entry : entries) {
    if (entry.implementer) {
      // An absent or unparsable part code is passed as UINT64_MAX.
      if (auto name = arm_processor_name(*entry.implementer, entry.part.value_or(UINT64_MAX))) {
        // A vendor_id line, when present, takes precedence over the table's vendor, while the
        // table's model replaces any model name.
        if (entry.info.vendor.empty()) entry.info.vendor = name->vendor;
        // The table's name says more than a 32-bit kernel's "ARMv7 Processor rev 4 (v7l)".
        if (name->model) entry.info.brand = *name->model;
      }
    }
    // The board model is the last resort. When it is empty too, the brand stays empty.
    if (entry.info.brand.empty()) entry.info.brand = make_utf8(board_model);
    processors.push_back(std::move(entry.info));
  }
  return processors;
}

// Zero is rejected as well as text that is not hexadecimal, because online_memory multiplies by
// this size. Example: "8000000\n" gives 134217728.
Result<std::uint64_t> parse_memory_block_size(std::string_view text) {
  const auto size = parse_hex(trim(text));
  if (!size || *size == 0) return fail("The memory block size is not a number: " + quote_text(trim(text)));
  return *size;
}

// Only the first line whose first word is exactly "cpu" is used, so per-processor lines such as
// "cpu0" are skipped. Once a result or a bad line exists, the remaining lines are ignored.
Result<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> times;
  std::string bad_line;
  for_each_line(text, [&](std::string_view line) {
    if (times || !bad_line.empty()) return;
    auto rest = line;
    if (next_word(rest) != "cpu") return;
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    std::array<std::uint64_t, 8> fields{};
    std::size_t count = 0;
    // At most eight numbers are read and any further fields are not read. When a line has fewer
    // than eight, the missing ones stay zero.
    for (; count < fields.size(); ++count) {
      const auto word = next_word(rest);
      if (word.empty()) break;
      if (!parse_unsigned(word, fields[count])) {
        bad_line = std::string(line);
        return;
      }
    }
    // With fewer than four numbers there is no idle field, so the line is rejected.
    if (count < 4) {
      bad_line = std::string(line);
      return;
    }
    CpuTimes t;
    for (const auto f : fields) t.total += f;
    // iowait counts as idle. Example: fields 100 5 50 800 20 0 5 0 give a total of 980, idle of
    // 820 and busy of 160.
    const auto idle = fields[3] + fields[4];
    t.busy = t.total - idle;
    times = t;
  });
  if (!bad_line.empty()) return fail("Unexpected processor times: " + quote_text(bad_line));
  if (!times) return fail("The processor times have no cpu line");
  return *times;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
  // Counters that did not advance, or a busy count that went back, give 0 instead of a negative or
  // undefined share.
  if (after.total <= before.total || after.busy < before.busy) return 0;
  const double share = static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total);
  // Example: before {busy 100, total 1000} and after {busy 160, total 1200} give 60/200, which is
  // 30 percent. The clamp caps the result when busy grew more than total.
  return static_cast<float>(std::clamp(share * 100.0, 0.0, 100.0));
}

std::optional<std::string> parse_os_version(const std::map<std::string, std::string>& os_release,
                                            std::string_view debian_version) {
  // An empty value counts as absent, so an empty VERSION_ID falls through to BUILD_ID.
  const auto value = [&](const char* key) -> std::optional<std::string> {
    const auto it = os_release.find(key);
    if (it == os_release.end() || it->second.empty()) return std::nullopt;
    return make_utf8(it->second);
  };
  // Debian's os-release gives the major release only; on testing and unstable debian_version holds a
  // code name instead.
  debian_version = trim(debian_version);
  // Example: ID=debian with debian_version "12.5" returns "12.5". A code name does not start with
  // a digit, so os-release's keys are tried instead.
  if (value("ID") == "debian" && !debian_version.empty() && debian_version.front() >= '0' &&
      debian_version.front() <= '9') {
    return make_utf8(debian_version);
  }
  for (const char* key : {"VERSION_ID", "BUILD_ID", "VERSION_CODENAME"}) {
    if (auto found = value(key)) return found;
  }
  return std::nullopt;
}

// root_ is prefixed to every file path read below. The host name, the load average and the
// architecture come from the kernel and do not depend on it.
ProcSystemFactsReader::ProcSystemFactsReader(std::filesystem::path root) : root_(std::move(root)) {}

SystemFacts ProcSystemFactsReader::refresh() {
  SystemFacts facts;

  auto uptime = read_text_file(root_ / "proc/uptime").and_then(parse_uptime);
  if (uptime) {
    facts.uptime = *uptime;
  } else {
    log::error(TARGET, "Failed to read the uptime. {}", quote_text(uptime.error()));
  }

  // etc/os-release comes first, and usr/lib/os-release is read only when the first cannot be. A
  // missing debian_version reads as empty.
  auto os_release = read_text_file(root_ / "etc/os-release");
  if (!os_release) os_release = read_text_file(root_ / "usr/lib/os-release");
  if (os_release) {
    facts.os_version =
        parse_os_version(parse_env_file(*os_release), read_text_file(root_ / "etc/debian_version").value_or(""));
  } else {
    log::error(TARGET, "Failed to read the operating-system version. {}", quote_text(os_release.error()));
  }

  // The buffer is zero-filled and one byte longer than the length passed, so the name stays
  // terminated even when gethostname truncates it without a terminator.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    log::error(TARGET, "Failed to read the host name. {}", quote_text(std::strerror(errno)));
  } else if (!is_utf8(host)) {
    log::error(TARGET, "Failed to read the host name. {}", quote_text("The host name is not UTF-8"));
  } else {
    facts.host_name = host;
  }

  auto memory = read_text_file(root_ / "proc/meminfo").and_then(parse_meminfo);
  if (memory) {
    // The online memory blocks give the total where sysfs lists any, otherwise MemTotal is used.
    // used always comes from meminfo.
    facts.total_memory = online_memory(root_ / "sys/devices/system/memory").value_or(memory->total);
    facts.used_memory = memory->used;
  } else {
    log::error(TARGET, "Failed to read the memory figures. {}", quote_text(memory.error()));
  }

  double load = 0;
  // Only the one-minute average is requested.
  if (getloadavg(&load, 1) == 1) {
    facts.load_average = load;
  } else {
    log::error(TARGET, "Failed to read the load average.");
  }

  auto cpuinfo = read_text_file(root_ / "proc/cpuinfo");
  if (cpuinfo) {
    const auto board_model = read_text_file(root_ / "sys/firmware/devicetree/base/model").value_or("");
    // The device-tree model is cut at its first NUL byte, so that byte and anything after it do
    // not reach the brand.
    facts.processors = parse_cpuinfo(*cpuinfo, board_model.substr(0, board_model.find('\0')));
  }
  // This also logs when cpuinfo was read but listed no processor.
  if (facts.processors.empty()) {
    log::error(TARGET, "Failed to list the processors. {}",
               quote_text(cpuinfo ? std::string("No processor is listed") : cpuinfo.error()));
  }

  auto times = read_text_file(root_ / "proc/stat").and_then(parse_proc_stat);
  if (times) {
    // The first refresh compares against a zeroed previous_, which gives the use since boot. A
    // failed read leaves previous_ unchanged, so the next success covers the whole gap.
    facts.cpu_usage = cpu_usage_between(previous_, *times);
    previous_ = *times;
  } else {
    log::error(TARGET, "Failed to read the processor use. {}", quote_text(times.error()));
  }

  utsname names{};
  // An empty or non-UTF-8 machine name is logged as a failure, just like a failing uname.
  if (uname(&names) == 0 && is_utf8(names.machine) && names.machine[0] != '\0') {
    facts.cpu_arch = parse_architecture(names.machine);
  } else {
    log::error(TARGET, "Failed to read the processor architecture.");
  }
  return facts;
}

}  // namespace pelto::services::linux
