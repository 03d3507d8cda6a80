/*
 * Uses the first input byte to pick one of eight parsers for system text files and user records,
 * and feeds that parser the rest. It then requires what each result promises: used memory within
 * total, processor use from 0 to 100, UTF-8 texts and a 36-character identifier.
 */
#include "fuzz_support.h"
#include "services/linux/env_file.h"
#include "services/linux/machine_id_reader.h"
#include "services/linux/proc_system_facts_reader.h"
#include "services/linux/user_facts_reader.h"
#include "services/system_service.h"

// The text files of /proc and /etc the agent reads, and the user database's comment field.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto::services;
  using namespace pelto::services::linux;
  using pelto::fuzz::require;
  using pelto::fuzz::require_utf8;
  std::string_view input = pelto::fuzz::text_of(data, size);
  // choose takes the byte modulo 8: a first byte of 11 gives 11 % 8 = 3, the two-snapshot case.
  // Empty input runs case 0 on empty text.
  switch (pelto::fuzz::choose(input, 8)) {
    case 0:
      (void)parse_uptime(input);
      break;
    case 1:
      if (const auto memory = parse_meminfo(input)) require(memory->used <= memory->total, "used is within total");
      break;
    case 2:
      for (const auto& processor : parse_cpuinfo(input)) {
        require_utf8(processor.vendor + processor.brand, "processor texts are UTF-8");
      }
      break;
    case 3: {
      // One input yields both snapshots: for 9 bytes half is 4, so the first 4 bytes read as
      // before and the last 5 as after.
      const std::size_t half = input.size() / 2;
      const auto before = parse_proc_stat(input.substr(0, half));
      const auto after = parse_proc_stat(input.substr(half));
      if (before && after) {
        const float usage = cpu_usage_between(*before, *after);
        require(usage >= 0 && usage <= 100, "processor use is a percentage");
      }
      break;
    }
    case 4: {
      const auto variables = parse_env_file(input);
      (void)parse_os_version(variables, input);
      require_utf8(parse_distribution(variables), "the distribution is UTF-8");
      (void)parse_pretty_hostname(variables);
      break;
    }
    case 5:
      if (const auto id = parse_machine_id(input)) require(id->size() == 36, "the identifier is a UUID");
      break;
    case 6:
      (void)parse_full_name(input);
      break;
    default: {
      // The first line names the user, while the whole input, that line included, is the listing.
      const std::size_t newline = input.find('\n');
      const std::string_view user = newline == std::string_view::npos ? input : input.substr(0, newline);
      (void)parse_dscl_listing(input, user);
      break;
    }
  }
  return 0;
}
