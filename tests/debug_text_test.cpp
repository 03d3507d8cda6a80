#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace pelto {
namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  std::string text;  // quote_text
  std::string path;  // quote_path
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesLikeTheDebugText) {
  const auto& c = GetParam();
  EXPECT_EQ(quote_text(c.input), c.text);
  EXPECT_EQ(quote_path(c.input), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(
        QuoteCase{"plain", "Safari", "\"Safari\"", "\"Safari\""},
        QuoteCase{"empty", "", "\"\"", "\"\""},
        QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        QuoteCase{"named_controls", std::string("n\0t\tr\rl\n", 8), "\"n\\0t\\tr\\rl\\n\"", "\"n\\0t\\tr\\rl\\n\""},
        QuoteCase{"other_control", "bell\x07", "\"bell\\u{7}\"", "\"bell\\u{7}\""},
        QuoteCase{"delete", "\x7f", "\"\\u{7f}\"", "\"\\u{7f}\""},
        QuoteCase{"apostrophe", "Quitter l'agent", "\"Quitter l'agent\"", "\"Quitter l\\'agent\""},
        QuoteCase{"accents_stay", "Déconnecté", "\"Déconnecté\"", "\"Déconnecté\""},
        // U+0301 COMBINING ACUTE ACCENT after an "e"
        QuoteCase{"combining_mark", "e\xcc\x81", "\"e\\u{301}\"", "\"e\\u{301}\""},
        // U+00A0 NO-BREAK SPACE and U+200B ZERO WIDTH SPACE cannot be printed
        QuoteCase{"odd_spaces", "a\xc2\xa0" "b\xe2\x80\x8b", "\"a\\u{a0}b\\u{200b}\"", "\"a\\u{a0}b\\u{200b}\""},
        QuoteCase{"emoji_stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"invalid_utf8", "a\xff\xc3", "\"a\\xFF\\xC3\"", "\"a\\xFF\\xC3\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DebugText, BuildsOneLineRecord) {
  const std::string text = DebugText("CurrentWindow")
                               .integer("timestamp", -5)
                               .text("name", "Mail")
                               .path("path", "/Applications/Mail.app")
                               .optional_text("team", std::nullopt)
                               .optional_text("structure", std::string("s1"))
                               .optional_raw("screen", std::string("Screen { id: 2 }"))
                               .number("rate", 60.0)
                               .number("load", 1.25)
                               .str();
  EXPECT_EQ(text,
            "CurrentWindow { timestamp: -5, name: \"Mail\", path: \"/Applications/Mail.app\", team: None, "
            "structure: Some(\"s1\"), screen: Some(Screen { id: 2 }), rate: 60.0, load: 1.25 }");
}

TEST(DebugText, SingleFloatsReadInTheirOwnWidth) {
  EXPECT_EQ(debug_number(0.4f), "0.4");
  EXPECT_EQ(debug_number(40.0f), "40.0");
  EXPECT_EQ(debug_number(static_cast<double>(0.4f)), "0.4000000059604645");
  EXPECT_EQ(DebugText("B").number("charge", 12.18f).str(), "B { charge: 12.18 }");
}

TEST(DebugText, ListsElementsBetweenBrackets) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"A { x: 1 }", "A { x: 2 }"}), "[A { x: 1 }, A { x: 2 }]");
}

}  // namespace
}  // namespace pelto
