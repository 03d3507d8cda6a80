/*
 * Table tests for the ASCII-only case helpers: only A to Z and a to z change, while punctuation
 * next to the letter ranges, non-ASCII bytes and embedded NUL bytes stay as they are.
 */
#include "base/ascii_case.h"

#include <string>

#include <gtest/gtest.h>

namespace pelto {
namespace {

// Byte pairs that are not ASCII letters, used to show that the helpers leave them untouched.
const std::string E_ACUTE = "\xC3\xA9";
const std::string E_ACUTE_CAPITAL = "\xC3\x89";

TEST(ToAsciiLower, MapsOnlyAsciiLetters) {
  struct Row {
    std::string text, lower;
  };
  const Row rows[] = {
      {"", ""},
      {"Terminal", "terminal"},
      {"AZaz09", "azaz09"},
      {"@[`{", "@[`{"},
      {E_ACUTE_CAPITAL, E_ACUTE_CAPITAL},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  // The row's text labels a failing row.
  for (const auto& row : rows) EXPECT_EQ(to_ascii_lower(row.text), row.lower) << row.text;
}

TEST(EqualIgnoringAsciiCase, MapsOnlyAsciiLetters) {
  struct Pair {
    std::string a, b;
    bool equal;
  };
  // "[" and "{", and "@" and "`", differ by the same bit as upper- and lower-case letters, but
  // they are not letters and must not compare equal.
  const Pair pairs[] = {
      {"Terminal", "tERMINAL", true},
      {"", "", true},
      {"a", "", false},
      {"a-1_Z", "A-1_z", true},
      {"[", "{", false},
      {"@", "`", false},
      {E_ACUTE, E_ACUTE_CAPITAL, false},
      {"mail", "mail ", false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& p : pairs) EXPECT_EQ(equal_ignoring_ascii_case(p.a, p.b), p.equal) << p.a << " / " << p.b;
}

}  // namespace
}  // namespace pelto
