#include "services/macos_formats/dscl_user_directory.h"

#include <gtest/gtest.h>

#include "support/stand_in_programs.h"

namespace pelto::services::macos {
namespace {

using pelto::testing::StandInPrograms;

TEST(DsclUserDirectory, RunsDsclWithExactlyTheListingArguments) {
  StandInPrograms programs;
  const std::string listing =
      "_amavisd                 FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000053\n"
      "ann                      0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\n";
  programs.add("dscl", listing);

  auto out = DsclUserDirectory().list_generated_uids();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, listing);
  EXPECT_EQ(programs.arguments("dscl"), (std::vector<std::string>{".", "-list", "/Users", "GeneratedUID"}));
}

TEST(DsclUserDirectory, FailsWhenDsclCannotBeStarted) {
  StandInPrograms programs;
  EXPECT_FALSE(DsclUserDirectory().list_generated_uids().has_value());
}

TEST(DsclUserDirectory, NamesTheEffectiveUserWithWhoami) {
  const std::pair<const char*, const char*> cases[] = {{"ann\n", "ann"}, {"ann", "ann"}, {"", ""}, {"a\nb\n", "ab"}};
  for (const auto& [printed, name] : cases) {
    StandInPrograms programs;
    programs.add("whoami", printed);
    EXPECT_EQ(DsclUserDirectory().effective_user_name(), name) << printed;
    EXPECT_EQ(programs.arguments("whoami"), std::vector<std::string>{});
  }
  StandInPrograms none;
  EXPECT_FALSE(DsclUserDirectory().effective_user_name().has_value());
}

}  // namespace
}  // namespace pelto::services::macos
