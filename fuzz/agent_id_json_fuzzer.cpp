#include "fuzz_support.h"
#include "services/system_service.h"

// agent-id.json: an id that reads must write back as the same id.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto;
  const auto id = services::parse_agent_configuration(fuzz::text_of(data, size));
  if (!id) return 0;
  fuzz::require_utf8(*id, "the agent id is UTF-8");
  fuzz::require(services::parse_agent_configuration(services::format_agent_configuration(*id)) == id,
                "what is written reads as the same id");
  return 0;
}
