/*
 * Round-trip check of the configuration record. Any input that parses must have a UTF-8 API key,
 * must serialize, and must parse back to a record equal to the first.
 */
#include "fuzz_support.h"
#include "services/configuration_service.h"

// configuration.json: what reads must write back as the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto;
  const auto read = services::parse_configuration_entity(fuzz::text_of(data, size));
  // Input that does not parse is not a fault; only records that read are held to the round trip.
  if (!read) return 0;
  fuzz::require_utf8(read->api_key, "the API key is UTF-8");
  const auto written = services::serialize_configuration_entity(*read);
  fuzz::require(written.has_value(), "a record that reads can be written");
  const auto again = services::parse_configuration_entity(*written);
  fuzz::require(again.has_value() && again->equal_to(*read), "what is written reads as the same record");
  return 0;
}
