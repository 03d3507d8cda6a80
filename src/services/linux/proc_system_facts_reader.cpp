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

#include "debug_text.h"
#include "logging.h"
#include "services/file_text.h"
#include "services/linux/text_file.h"
#include "services/utf8.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::proc_system_facts_reader";

// Calls f(line) for every line of the text, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "key : value" with both sides trimmed; false when the line has no colon.
bool split_key_value(std::string_view line, char separator, std::string_view& key, std::string_view& value) {
  const auto colon = line.find(separator);
  if (colon == std::string_view::npos) return false;
  key = trim(line.substr(0, colon));
  value = trim(line.substr(colon + 1));
  return true;
}

bool parse_unsigned(std::string_view text, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The next blank-separated word of the text, removed from it.
std::string_view next_word(std::string_view& text) {
  text = trim(text);
  const auto end = text.find_first_of(" \t");
  const auto word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

std::string unquote_os_release_value(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const bool escapes = value.front() == '"';
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (escapes && value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

Result<std::uint64_t> parse_uptime(std::string_view text) {
  auto rest = text;
  const auto word = next_word(rest);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), seconds);
  // 2^64: anything from there on has no whole-second value to convert to.
  constexpr double UNREPRESENTABLE = 18446744073709551616.0;
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds >= UNREPRESENTABLE) {
    return fail("The uptime is not a number: " + quote_text(trim(text)));
  }
  return static_cast<std::uint64_t>(seconds);
}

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
  if (!bad_line.empty()) return fail("Unexpected memory figure: " + quote_text(bad_line));
  if (!total) return fail("MemTotal is missing from the memory figures");
  if (!available) return fail("MemAvailable is missing from the memory figures");
  return MemoryFigures{*total, *total > *available ? *total - *available : 0};
}

std::vector<ProcessorInfo> parse_cpuinfo(std::string_view text) {
  std::vector<ProcessorInfo> processors;
  for_each_line(text, [&](std::string_view line) {
    std::string_view key;
    std::string_view value;
    if (!split_key_value(line, ':', key, value)) return;
    if (key == "processor") {
      processors.emplace_back();
    } else if (!processors.empty() && key == "vendor_id") {
      processors.back().vendor = make_utf8(value);
    } else if (!processors.empty() && key == "model name") {
      processors.back().brand = make_utf8(value);
    }
  });
  return processors;
}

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
    for (; count < fields.size(); ++count) {
      const auto word = next_word(rest);
      if (word.empty()) break;
      if (!parse_unsigned(word, fields[count])) {
        bad_line = std::string(line);
        return;
      }
    }
    if (count < 4) {
      bad_line = std::string(line);
      return;
    }
    CpuTimes t;
    for (const auto f : fields) t.total += f;
    const auto idle = fields[3] + fields[4];
    t.busy = t.total - idle;
    times = t;
  });
  if (!bad_line.empty()) return fail("Unexpected processor times: " + quote_text(bad_line));
  if (!times) return fail("The processor times have no cpu line");
  return *times;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return 0;
  const double share = static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total);
  return static_cast<float>(std::clamp(share * 100.0, 0.0, 100.0));
}

std::optional<std::string> parse_os_release_version(std::string_view text) {
  std::optional<std::string> version;
  for_each_line(text, [&](std::string_view line) {
    std::string_view key;
    std::string_view value;
    if (!split_key_value(line, '=', key, value) || key != "VERSION_ID") return;
    auto unquoted = unquote_os_release_value(value);
    version = unquoted.empty() ? std::nullopt : std::optional(std::move(unquoted));
  });
  return version;
}

ProcSystemFactsReader::ProcSystemFactsReader(std::filesystem::path root) : root_(std::move(root)) {}

SystemFacts ProcSystemFactsReader::refresh() {
  SystemFacts facts;

  auto uptime = read_text_file(root_ / "proc/uptime").and_then(parse_uptime);
  if (uptime) {
    facts.uptime = *uptime;
  } else {
    log::error(TARGET, "Failed to read the uptime. {}", quote_text(uptime.error()));
  }

  auto os_release = read_text_file(root_ / "etc/os-release");
  if (!os_release) os_release = read_text_file(root_ / "usr/lib/os-release");
  if (os_release) facts.os_version = parse_os_release_version(*os_release);
  if (!facts.os_version) {
    log::error(TARGET, "Failed to read the operating-system version. {}",
               quote_text(os_release ? std::string("VERSION_ID is missing") : os_release.error()));
  }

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
    facts.total_memory = memory->total;
    facts.used_memory = memory->used;
  } else {
    log::error(TARGET, "Failed to read the memory figures. {}", quote_text(memory.error()));
  }

  double load = 0;
  if (getloadavg(&load, 1) == 1) {
    facts.load_average = load;
  } else {
    log::error(TARGET, "Failed to read the load average.");
  }

  auto cpuinfo = read_text_file(root_ / "proc/cpuinfo");
  if (cpuinfo) facts.processors = parse_cpuinfo(*cpuinfo);
  if (facts.processors.empty()) {
    log::error(TARGET, "Failed to list the processors. {}",
               quote_text(cpuinfo ? std::string("No processor is listed") : cpuinfo.error()));
  }

  auto times = read_text_file(root_ / "proc/stat").and_then(parse_proc_stat);
  if (times) {
    facts.cpu_usage = cpu_usage_between(previous_, *times);
    previous_ = *times;
  } else {
    log::error(TARGET, "Failed to read the processor use. {}", quote_text(times.error()));
  }

  utsname names{};
  if (uname(&names) == 0 && is_utf8(names.machine) && names.machine[0] != '\0') {
    facts.cpu_arch = names.machine;
  } else {
    log::error(TARGET, "Failed to read the processor architecture.");
  }
  return facts;
}

}  // namespace pelto::services::linux
