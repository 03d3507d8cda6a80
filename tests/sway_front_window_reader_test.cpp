/*
 * Tests a reader that names the front window by asking Sway over its IPC socket, and the platform
 * choice that picks that reader when SWAYSOCK answers. The fixture shares one Sway session across
 * its tests, while tests that stop the compositor start their own. Each test maps GTK test
 * windows, waits until the reader names the expected process, then moves the focus or workspace
 * with Sway commands and checks what the reader reports.
 */
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "services/linux/platform_factory.h"
#include "services/linux/sway_front_window_reader.h"
#include "support/polling.h"
#include "support/scoped_env.h"
#include "support/wait_for_front.h"
#include "support/wayland_session.h"

namespace pelto::services::linux {
namespace {

using namespace std::chrono_literals;
using testing::SwaySession;
using testing::WaylandWindow;

using testing::wait_for_front;

constexpr auto FOCUS_TIMEOUT = 10s;

class SwayFrontWindowReaderTest : public ::testing::Test {
 protected:
  // One compositor for the suite, created before its first test and deleted after its last; the
  // static raw pointer lets the static hooks own it.
  static void SetUpTestSuite() { sway_ = new SwaySession(); }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }

  static SwaySession* sway_;
};

SwaySession* SwayFrontWindowReaderTest::sway_ = nullptr;

TEST_F(SwayFrontWindowReaderTest, FollowsTheFocusBetweenTwoWaylandWindows) {
  WaylandWindow editor(*sway_, "corvane-test-editor");
  WaylandWindow viewer(*sway_, "corvane-test-viewer");
  SwayFrontWindowReader reader(sway_->ipc_socket());

  // A window that maps takes the focus.
  auto front = wait_for_front(reader, viewer.pid());
  ASSERT_TRUE(front.has_value()) << sway_->output();
  ASSERT_EQ(front->process_id, viewer.pid());
  EXPECT_EQ(front->app_name, "corvane-test-viewer");
  EXPECT_EQ(front->app_path, viewer.path());
  EXPECT_GE(front->width, 50u);

  // The criteria "[pid=N]" pick the editor's window by its process, and focus moves it to the
  // front.
  sway_->run_command("[pid=" + std::to_string(editor.pid()) + "] focus");
  front = wait_for_front(reader, editor.pid());
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->process_id, editor.pid());
  EXPECT_EQ(front->app_name, "corvane-test-editor");

  // Without an event the tree is not read again.
  const auto reads = reader.tree_reads();
  // Each of the three calls must still give the editor, and the counter taken before them must not
  // change, so none of them asked Sway for the tree.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.front_window()->process_id, editor.pid());
  EXPECT_EQ(reader.tree_reads(), reads);

  // An empty workspace in front shows no application.
  sway_->run_command("workspace 2");
  // The reader may lag the workspace switch, so it is polled every 50 ms for up to FOCUS_TIMEOUT
  // instead of being checked once.
  EXPECT_TRUE(testing::poll_until([&] { return !reader.front_window(); }, FOCUS_TIMEOUT, 50ms));
  sway_->run_command("workspace 1");
  EXPECT_TRUE(wait_for_front(reader, editor.pid()).has_value());
}

TEST_F(SwayFrontWindowReaderTest, TheChoiceTakesTheIpcWhereSwaysockAnswers) {
  WaylandWindow editor(*sway_, "corvane-test-editor");
  // SWAYSOCK is set for this test only; the choice must reach Sway through it and mark the source
  // as Wayland.
  testing::ScopedEnv socket("SWAYSOCK", sway_->ipc_socket().string());
  auto source = choose_front_window_source();
  ASSERT_TRUE(source.reader);
  EXPECT_TRUE(source.wayland);
  const auto front = wait_for_front(*source.reader, editor.pid());
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->app_name, "corvane-test-editor");
}

TEST(SwayFrontWindowReader, NothingWithoutACompositorAndAgainOnceItIsGone) {
  auto sway = std::make_unique<SwaySession>();
  WaylandWindow editor(*sway, "corvane-test-editor");
  SwayFrontWindowReader reader(sway->ipc_socket());
  ASSERT_TRUE(wait_for_front(reader, editor.pid()).has_value()) << sway->output();
  const auto socket = sway->ipc_socket();
  // Destroying the session ends Sway: the reader made while it ran must now answer nothing on two
  // calls in a row, and a reader made on the dead socket's path answers nothing from the start.
  sway.reset();
  EXPECT_FALSE(reader.front_window().has_value());
  EXPECT_FALSE(reader.front_window().has_value());

  SwayFrontWindowReader nowhere(socket);
  EXPECT_FALSE(nowhere.front_window().has_value());
}

TEST(SwayFrontWindowReader, AnIpcSocketThatDoesNotAnswerLeavesTheChoiceToTheXServer) {
  // An IPC path that does not exist, no Wayland display and an X11 session type: the choice must
  // still give a reader, but one not marked as Wayland.
  testing::ScopedEnv socket("SWAYSOCK", "/nonexistent/sway-ipc.sock");
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "");
  testing::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  const auto source = choose_front_window_source();
  ASSERT_TRUE(source.reader);
  EXPECT_FALSE(source.wayland);
}

}  // namespace
}  // namespace pelto::services::linux
