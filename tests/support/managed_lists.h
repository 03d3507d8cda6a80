#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Managed property lists made byte by byte, such as no writer would make them.
namespace pelto::testing::managed_lists {

// A binary list from its objects' bytes, object 0 the root; references and offsets are `width` bytes wide.
std::string assemble_binary_list(const std::vector<std::string>& objects, int width);
// A reference to object `index`, `width` bytes wide.
std::string ref(std::size_t index, int width);
// An ASCII string object of fewer than 15 bytes.
std::string ascii_object(const std::string& text);
// A root dictionary of the three keys with the given value objects (objects 1 to 6, key and value in
// turn), and `extra_entries` more entries whose key and value objects the caller appends from object 7 on.
std::vector<std::string> managed_objects(int width, const std::vector<std::string>& values,
                                         std::size_t extra_entries = 0);
// The three keys, and a fourth holding `levels` arrays that each hold the next one twice: the last is
// reached 2^levels times over.
std::string shared_objects_list(std::size_t levels);
// The three keys, and a fourth holding `depth` arrays nested in each other.
std::string deep_binary_list(std::size_t depth, int width);
// An XML list whose API key is one entity of `length` bytes referred to `references` times.
std::string entity_list(std::size_t length, std::size_t references);

}  // namespace pelto::testing::managed_lists
