#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/process_lifetime.h"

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

TEST(RunProcess, ChildGetsTheStandardDescriptorsAndDefaultSignalsOnly) {
  // As the agent runs: broken pipes survived, and a library's descriptor left without close-on-exec.
  prepare_process();
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, STDERR_FILENO);
  const std::string fd = std::to_string(leaked);
  auto out = run_process({"sh", "-c", "test -e /proc/$$/fd/" + fd + " && echo inherited " + fd +
                                          "; exec grep ^SigIgn: /proc/self/status"});
  close(leaked);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->standard_output.find("inherited"), std::string::npos) << out->standard_output;
  const auto mask = std::stoull(out->standard_output.substr(out->standard_output.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "the child ignores SIGPIPE: " << out->standard_output;
}

}  // namespace
}  // namespace pelto
