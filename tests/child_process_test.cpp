#include "child_process.h"

#include <gtest/gtest.h>

namespace pelto {
namespace {

TEST(RunProcess, CapturesStandardOutputWithoutAShell) {
  // A shell would expand the variable and split the words; run_process hands the text over as one argument.
  auto out = run_process({"printf", "%s|", "$HOME a;b"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->standard_output, "$HOME a;b|");
  EXPECT_EQ(out->exit_status, 0);
}

TEST(RunProcess, ReportsExitStatusAndDropsErrorOutput) {
  auto out = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->standard_output, "out\n");
  EXPECT_EQ(out->exit_status, 3);
}

TEST(RunProcess, FailsWhenTheProgramIsMissing) {
  auto out = run_process({"pelto-no-such-program"});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("pelto-no-such-program"), std::string::npos);
}

}  // namespace
}  // namespace pelto
