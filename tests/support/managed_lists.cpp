/*
 * Builds binary and XML property lists by hand, each object being raw bytes. assemble_binary_list
 * puts the bplist00 header before the objects and an offset table and trailer after them.
 * managed_objects supplies a root dictionary of the three keys, which the other builders extend
 * with a fourth entry.
 */
#include "support/managed_lists.h"

#include <cstdint>

namespace pelto::testing::managed_lists {

std::string assemble_binary_list(const std::vector<std::string>& objects, int width) {
  auto be = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    // Offsets count from the start of the data, so the first object, after the 8-byte header, sits
    // at 8. be() keeps only the low `bytes` bytes.
    offsets += be(out.size(), width);
    out += object;
  }
  const std::uint64_t table = out.size();
  out += offsets;
  // The trailer holds six zero bytes, the offset width and the reference width, then the object
  // count, root object 0 and the table's offset, 8 bytes each.
  out += std::string(6, '\0') + static_cast<char>(width) + static_cast<char>(width);
  out += be(objects.size(), 8) + be(0, 8) + be(table, 8);
  return out;
}

std::string ref(std::size_t index, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((index >> (8 * i)) & 0xFF);
  return out;
}

std::string ascii_object(const std::string& text) {
  // The length sits in the marker's low four bits, so text must stay shorter than 15 bytes.
  return static_cast<char>(0x50 | text.size()) + text;
}

std::vector<std::string> managed_objects(int width, const std::vector<std::string>& values,
                                         std::size_t extra_entries) {
  // With extra_entries 1 the root refers to keys 1, 3, 5, 7 and values 2, 4, 6, 8. The count must
  // fit the marker's low bits, and values needs at least three entries.
  const std::size_t entries = 3 + extra_entries;
  std::string root(1, static_cast<char>(0xD0 | entries));
  for (std::size_t i = 0; i < entries; ++i) root += ref(1 + 2 * i, width);
  for (std::size_t i = 0; i < entries; ++i) root += ref(2 + 2 * i, width);
  std::vector<std::string> objects = {root};
  const char* keys[] = {"ApiKey", "StructureId", "TeamId"};
  for (int i = 0; i < 3; ++i) {
    objects.push_back(ascii_object(keys[i]));
    objects.push_back(values[static_cast<std::size_t>(i)]);
  }
  return objects;
}

std::string shared_objects_list(std::size_t levels) {
  const int w = 1;
  auto objects = managed_objects(w, {ascii_object("k"), ascii_object("s"), ascii_object("t")}, 1);
  objects.push_back(ascii_object("Shared"));
  for (std::size_t i = 0; i < levels; ++i) {
    // Each array refers twice to the object pushed right after it. With levels 2, "Shared" is 7,
    // the arrays are 8 and 9, and "leaf" is 10.
    const std::string next = ref(objects.size() + 1, w);
    objects.push_back(static_cast<char>(0xA2) + next + next);
  }
  objects.push_back(ascii_object("leaf"));
  return assemble_binary_list(objects, w);
}

std::string deep_binary_list(std::size_t depth, int width) {
  auto objects = managed_objects(width, {ascii_object("k"), ascii_object("s"), ascii_object("t")}, 1);
  objects.push_back(ascii_object("Deep"));
  for (std::size_t i = 0; i < depth; ++i) objects.push_back(static_cast<char>(0xA1) + ref(objects.size() + 1, width));
  objects.push_back(ascii_object("x"));
  return assemble_binary_list(objects, width);
}

std::string entity_list(std::size_t length, std::size_t references) {
  std::string refs;
  // The API key expands to length times references bytes. For example, 1000 by 1000 gives
  // 1,000,000 bytes from a small document.
  for (std::size_t i = 0; i < references; ++i) refs += "&a;";
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"" + std::string(length, 'x') +
         "\">]>\n<plist version=\"1.0\"><dict><key>ApiKey</key><string>" + refs +
         "</string><key>StructureId</key><string>s</string><key>TeamId</key><string>t</string></dict></plist>";
}

}  // namespace pelto::testing::managed_lists
