#include "fuzz_support.h"

// A managed list in the binary encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return pelto::fuzz::read_plist(pelto::services::parse_binary_plist_root, pelto::fuzz::text_of(data, size));
}
