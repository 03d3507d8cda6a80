/*
 * Checks how the shell behaves when the desktop services it relies on are missing. With no display
 * variable, building returns an error that gives the reason. With a session bus address that leads
 * nowhere, the application still builds, logs exactly one tray warning and keeps its window. Each
 * test edits this process's environment before it builds.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>

#include "shell/application.h"
#include "shell_test_icon.h"
#include "shell_test_page.h"
#include "support/log_capture.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace pelto::shell {
namespace {

ApplicationDescription description() {
  WindowDescription window;
  window.label = "main";
  window.visible = false;
  return ApplicationDescription{"Test", "1.0", "io.corvane.test", testing::shell_test_page(), {window}};
}

TEST(ShellWithoutDisplay, BuildFailsWithTheReason) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto built = ApplicationBuilder().build(description());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "cannot open a display (DISPLAY is not set)");
}

TEST(ShellWithoutSessionBus, RunsWithoutTrayAndWarnsOnce) {
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // The socket path lies inside the fresh temporary home and nothing creates it, so any attempt to
  // reach the session bus fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  testing::Xvfb xvfb;
  xvfb.export_display();
  testing::LogCapture logs;

  TrayDescription tray;
  tray.icon = testing::shell_test_icon();
  tray.template_image = true;
  auto built = ApplicationBuilder().tray_icon(tray, [](Application&, const TrayEvent&) {}).build(description());
  ASSERT_TRUE(built) << built.error();
  testing::pump_until([&] { return logs.contains("WARN pelto::shell::tray No session bus"); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(5));
  // Further iterations after the first warning give any repeated warning time to be logged before
  // the count is checked.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(logs.count("WARN pelto::shell::tray"), 1u);
  EXPECT_NE((*built)->window("main"), nullptr);
}

}  // namespace
}  // namespace pelto::shell
