/*
 * Checks that building the shell application with no X11 or Wayland display in the environment
 * fails with a readable reason instead of aborting.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/application.h"
#include "shell_test_page.h"

namespace pelto::shell {
namespace {

TEST(ShellWithoutDisplay, BuildFailsWithTheReason) {
  // Both variables are removed so that no display can be found; the expected error names DISPLAY.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  WindowDescription window;
  window.label = "main";
  window.visible = false;
  ApplicationDescription description{"Test", "1.0", "io.corvane.test", testing::shell_test_page(), {window}};
  auto built = ApplicationBuilder().build(description);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "cannot open a display (DISPLAY is not set)");
}

}  // namespace
}  // namespace pelto::shell
