#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "services/linux/x11_front_window_reader.h"
#include "support/temp_dir.h"
#include "support/x11_desk.h"
#include "support/xvfb.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;
using testing::X11Desk;
using Shape = X11Desk::WindowShape;

const long OWN_PID = static_cast<long>(getpid());
const long OTHER_PID = static_cast<long>(getppid());

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class X11FrontWindowReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { desk_ = std::make_unique<X11Desk>(xvfb_->display()); }
  void TearDown() override { desk_.reset(); }

  static testing::Xvfb* xvfb_;
  std::unique_ptr<X11Desk> desk_;
};

testing::Xvfb* X11FrontWindowReaderTest::xvfb_ = nullptr;

TEST_F(X11FrontWindowReaderTest, FirstWindowOfTheActiveProcessAtLeast50By50Decides) {
  const auto narrow = desk_->add_window({.width = 49, .height = 300});
  const auto low = desk_->add_window({.width = 300, .height = 49});
  const auto square = desk_->add_window({.width = 50, .height = 50});
  const auto large = desk_->add_window({.width = 600, .height = 400});
  desk_->set_stacking({narrow, low, square, large});
  desk_->set_active(narrow);

  X11FrontWindowReader reader(xvfb_->display());
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->window_number, square);
  EXPECT_EQ(front->width, 50u);
  EXPECT_EQ(front->height, 50u);
  EXPECT_EQ(front->process_id, OWN_PID);
  const auto own = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(front->app_name, own.filename().string());
  EXPECT_EQ(front->app_path, own);
}

TEST_F(X11FrontWindowReaderTest, WalksTheStackingListFromFrontToBack) {
  const auto other = desk_->add_window({.width = 800, .height = 600, .pid = OTHER_PID});
  const auto front_own = desk_->add_window({.width = 200, .height = 150});
  const auto back_own = desk_->add_window({.width = 900, .height = 700});
  desk_->set_stacking({other, front_own, back_own});
  desk_->set_active(back_own);

  X11FrontWindowReader reader(xvfb_->display());
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->window_number, front_own) << "the frontmost window of the process, not the active one";

  desk_->set_active(other);
  const auto switched = reader.front_window();
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->window_number, other);
  EXPECT_EQ(switched->process_id, OTHER_PID);
}

// One reader across samples: what the previous sample saw must never stand in for what the desk shows now.
TEST_F(X11FrontWindowReaderTest, EachSampleFollowsTheDeskAsItIsNow) {
  const auto other = desk_->add_window({.pid = OTHER_PID});
  const auto first = desk_->add_window({});
  const auto second = desk_->add_window({});
  X11FrontWindowReader reader(xvfb_->display());
  const auto front_window_number = [&]() -> std::optional<std::uint64_t> {
    const auto front = reader.front_window();
    if (!front) return std::nullopt;
    return front->window_number;
  };

  desk_->set_stacking({first, second, other});
  desk_->set_active(second);
  EXPECT_EQ(front_window_number(), first);

  desk_->set_stacking({second, first, other});
  EXPECT_EQ(front_window_number(), second) << "raised";

  const auto newcomer = desk_->add_window({});
  desk_->set_stacking({newcomer, second, first, other});
  EXPECT_EQ(front_window_number(), newcomer) << "a window the last sample did not know";

  desk_->destroy_window(newcomer);
  desk_->set_stacking({second, first, other});
  desk_->set_active(other);
  EXPECT_EQ(front_window_number(), other) << "another process came to the front";

  desk_->set_active(first);
  desk_->set_stacking({other, second, first});
  desk_->unmap_window(second);
  EXPECT_EQ(front_window_number(), first) << "the front window of the process was hidden";

  desk_->resize_window(first, 49, 300);
  EXPECT_EQ(front_window_number(), std::nullopt) << "its last window became too narrow";

  desk_->set_pid(other, OWN_PID);
  EXPECT_EQ(front_window_number(), other) << "the window now belongs to the active process";
}

TEST_F(X11FrontWindowReaderTest, PassesOverHiddenDesktopDockAndVanishedWindows) {
  const auto vanished = desk_->add_window({});
  desk_->destroy_window(vanished);
  const auto hidden = desk_->add_window({.mapped = false});
  const auto dock = desk_->add_window({.width = 1280, .height = 60, .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  const auto desktop = desk_->add_window({.width = 1280, .height = 800, .type = "_NET_WM_WINDOW_TYPE_DESKTOP"});
  const auto normal = desk_->add_window({.type = "_NET_WM_WINDOW_TYPE_NORMAL"});
  desk_->set_stacking({vanished, hidden, dock, desktop, normal});
  desk_->set_active(normal);

  X11FrontWindowReader reader(xvfb_->display());
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->window_number, normal);
  EXPECT_GT(reader.x_error_count(), 0u) << "the vanished window's error was met and ignored";
}

TEST_F(X11FrontWindowReaderTest, NothingWithoutAnActiveWindowOfAProcessWithAWindowThatCounts) {
  struct Row {
    const char* label;
    std::function<void(X11Desk&)> arrange;
  };
  const Row rows[] = {
      {"no _NET_ACTIVE_WINDOW", [](X11Desk& desk) { desk.set_stacking({desk.add_window({})}); }},
      {"active window None",
       [](X11Desk& desk) {
         desk.set_stacking({desk.add_window({})});
         desk.set_active(0);
       }},
      {"active window without a process id",
       [](X11Desk& desk) {
         const auto anonymous = desk.add_window({.pid = std::nullopt});
         desk.set_stacking({anonymous, desk.add_window({})});
         desk.set_active(anonymous);
       }},
      {"active window that vanished",
       [](X11Desk& desk) {
         const auto gone = desk.add_window({});
         desk.set_stacking({gone, desk.add_window({})});
         desk.destroy_window(gone);
         desk.set_active(gone);
       }},
      {"process with small windows only",
       [](X11Desk& desk) {
         const auto small = desk.add_window({.width = 49, .height = 49});
         desk.set_stacking({small, desk.add_window({.pid = OTHER_PID})});
         desk.set_active(small);
       }},
      {"process without a window in the stacking list",
       [](X11Desk& desk) {
         const auto unlisted = desk.add_window({});
         desk.set_stacking({desk.add_window({.pid = OTHER_PID})});
         desk.set_active(unlisted);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    desk_ = std::make_unique<X11Desk>(xvfb_->display());
    row.arrange(*desk_);
    X11FrontWindowReader reader(xvfb_->display());
    EXPECT_FALSE(reader.front_window().has_value());
  }
}

TEST_F(X11FrontWindowReaderTest, KeepsOneConnectionAcrossReads) {
  const auto window = desk_->add_window({});
  desk_->set_stacking({window});
  desk_->set_active(window);
  X11FrontWindowReader reader(xvfb_->display());
  const auto before = open_descriptors();
  ASSERT_TRUE(reader.front_window().has_value());
  const auto connected = open_descriptors();
  EXPECT_EQ(connected, before + 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(reader.front_window().has_value());
  EXPECT_EQ(open_descriptors(), connected);
}

TEST(X11FrontWindowReader, NothingWithoutADisplay) {
  X11FrontWindowReader reader(":4093");
  EXPECT_FALSE(reader.front_window().has_value());
  EXPECT_FALSE(reader.front_window().has_value());
}

TEST(X11FrontWindowReader, ServerThatGoesAwayGivesNothingAndLeavesTheProcessRunning) {
  auto server = std::make_unique<testing::Xvfb>();
  X11FrontWindowReader reader(server->display());
  {
    X11Desk desk(server->display());
    const auto window = desk.add_window({});
    desk.set_stacking({window});
    desk.set_active(window);
    ASSERT_TRUE(reader.front_window().has_value());
  }
  const auto connected = open_descriptors();

  server.reset();
  EXPECT_FALSE(reader.front_window().has_value());
  EXPECT_EQ(open_descriptors(), connected - 1) << "the lost connection was closed";
  EXPECT_FALSE(reader.front_window().has_value());
}

TEST(ReadProcessApplication, NamesTheExecutableElseTheCommElseNothing) {
  testing::TempDir proc;
  fs::create_directories(proc / "10");
  fs::create_symlink("/usr/lib/firefox-esr/firefox-esr", proc / "10" / "exe");
  testing::write_file(proc / "10" / "comm", "firefox-esr\n");
  fs::create_directories(proc / "11");
  fs::create_symlink("/usr/bin/code (deleted)", proc / "11" / "exe");
  fs::create_directories(proc / "12");
  testing::write_file(proc / "12" / "comm", "kworker/0:1\n");
  fs::create_directories(proc / "13");

  struct Row {
    std::int64_t pid;
    std::string name;
    fs::path path;
  };
  const Row rows[] = {
      {10, "firefox-esr", "/usr/lib/firefox-esr/firefox-esr"},
      {11, "code", "/usr/bin/code"},
      {12, "kworker/0:1", ""},
      {13, "", ""},
      {14, "", ""},
  };
  for (const auto& row : rows) {
    const auto application = read_process_application(proc.path(), row.pid);
    EXPECT_EQ(application.name, row.name) << row.pid;
    EXPECT_EQ(application.path, row.path) << row.pid;
  }
}

}  // namespace
}  // namespace pelto::services::linux
