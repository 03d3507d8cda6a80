/*
 * Tests parse_strict_json, which accepts a text only when it is exactly one JSON value. It rejects
 * duplicate keys in one object (even when spelled with an escape), trailing text or a second
 * value, empty or blank input, a byte-order mark, invalid or overlong UTF-8, lone surrogate
 * escapes, comments, trailing commas and embedded NUL bytes. It also checks that integers and
 * floats keep their types, that the error names the duplicate key, and that very deep nesting
 * parses.
 */
#include "services/strict_json.h"

#include <gtest/gtest.h>

namespace pelto::services {
namespace {

using nlohmann::json;

// One table row: a label printed when the row fails, the input text, and whether it should parse.
struct Case {
  const char* name;
  std::string text;
  bool readable;
};

TEST(ParseStrictJson, AcceptsOnlyStrictJsonTexts) {
  const Case cases[] = {
      {"object", R"({"a":1,"b":[true,null,"x"]})", true},
      {"white space around the value", " \n\t{\"a\":1}\r\n ", true},
      {"same key in two objects", R"({"a":{"k":1},"b":{"k":2}})", true},
      {"same key in objects of one array", R"([{"k":1},{"k":2}])", true},
      {"escaped non-ASCII", R"({"a":"\u00e9\ud83d\ude00"})", true},
      {"raw UTF-8", "{\"a\":\"\xC3\xA9\"}", true},
      {"duplicate key", R"({"a":1,"a":1})", false},
      {"duplicate key inside an array", R"([{"k":1,"k":2}])", false},
      {"duplicate key spelled with an escape", R"({"a":1,"\u0061":2})", false},
      {"trailing text", R"({"a":1}x)", false},
      {"second value", R"({"a":1} {})", false},
      {"empty", "", false},
      {"white space only", "  \n", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}", false},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", false},
      {"lone surrogate escape", R"({"a":"\ud800"})", false},
      {"comment", "{} // x", false},
      {"trailing comma", R"({"a":1,})", false},
      {"NUL after the value", std::string("{\"a\":1}\0x", 9), false},
      {"NUL alone", std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict_json(c.text).has_value(), c.readable) << c.name;
  }
}

TEST(ParseStrictJson, KeepsTheValueWithItsTypes) {
  auto value = parse_strict_json(R"({"s":"t","n":-3,"u":7,"f":1.5,"l":[1,[2]],"o":{"z":null}})");
  ASSERT_TRUE(value.has_value()) << value.error();
  // Comparing against nlohmann's own parse of the same text covers every nested member's value at
  // once.
  EXPECT_EQ(*value, json::parse(R"({"s":"t","n":-3,"u":7,"f":1.5,"l":[1,[2]],"o":{"z":null}})"));
  EXPECT_TRUE((*value)["n"].is_number_integer());
  EXPECT_TRUE((*value)["f"].is_number_float());
}

TEST(ParseStrictJson, NamesTheDuplicateKey) {
  auto value = parse_strict_json(R"({"ApiKey":"a","ApiKey":"b"})");
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().find("\"ApiKey\""), std::string::npos) << value.error();
}

TEST(ParseStrictJson, DeepNestingNeitherCrashesNorRecurses) {
  // 100000 opening brackets followed by as many closing ones form one valid array nested 100000
  // deep.
  const std::size_t depth = 100000;
  auto value = parse_strict_json(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_array());
}

}  // namespace
}  // namespace pelto::services
