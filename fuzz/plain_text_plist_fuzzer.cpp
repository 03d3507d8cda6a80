/*
 * Feeds the input to the plain-text property-list reader, requiring UTF-8 keys and texts. It then
 * feeds the same input to the managed-configuration parser, whose result must be managed, carry
 * both structure and team, and be all UTF-8. These are the same checks fuzz::read_plist makes,
 * written inline for this reader.
 */
#include "fuzz_support.h"
#include "services/configuration_service.h"
#include "services/property_list.h"

// A managed list in the plain-text encoding, read alone and through the reader that tells the encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto;
  const std::string_view input = fuzz::text_of(data, size);
  if (const auto entries = services::parse_plain_text_plist_root(input)) {
    for (const auto& entry : *entries) {
      fuzz::require_utf8(entry.key, "keys are UTF-8");
      if (entry.text) fuzz::require_utf8(*entry.text, "texts are UTF-8");
    }
  }
  // Runs on every input, accepted or not by the plain-text reader above.
  if (const auto configuration = services::parse_managed_configuration(input)) {
    fuzz::require(configuration->managed && configuration->structure && configuration->team,
                  "a managed record has all three values");
    fuzz::require_utf8(configuration->api_key + *configuration->structure + *configuration->team,
                       "managed values are UTF-8");
  }
  return 0;
}
