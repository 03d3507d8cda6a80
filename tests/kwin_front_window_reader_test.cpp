#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "services/linux/kwin_front_window_reader.h"
#include "services/linux/platform_factory.h"
#include "support/desktop_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for_front.h"
#include "support/wayland_session.h"

namespace pelto::services::linux {
namespace {

using testing::wait_for_front;
using testing::WaylandWindow;

std::unique_ptr<KWinFrontWindowReader> start_reader(const std::string& bus_address) {
  auto bus = SessionBus::open(bus_address);
  if (!bus) throw std::runtime_error(bus.error());
  auto reader = KWinFrontWindowReader::start(std::move(*bus));
  if (!reader) throw std::runtime_error(reader.error());
  return std::move(*reader);
}

bool script_loaded(const std::string& bus_address) {
  auto bus = SessionBus::open(bus_address);
  GVariant* reply = g_dbus_connection_call_sync(bus->connection(), "org.kde.KWin", "/Scripting",
                                                "org.kde.kwin.Scripting", "isScriptLoaded",
                                                g_variant_new("(s)", KWIN_SCRIPT_PLUGIN), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean loaded = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &loaded);
    g_variant_unref(reply);
  }
  return loaded != FALSE;
}

// KWin on its virtual backend, on a session bus of the suite's own. What the bus starts for KWin writes
// below a home of the suite's own.
class KWinFrontWindowReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    for (const auto& [name, folder] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", ".config"},
                                       {"XDG_CACHE_HOME", ".cache"}, {"XDG_DATA_HOME", ".local/share"}})
      setenv(name, (home_->path() / folder).c_str(), 1);
    bus_ = new testing::DbusSession();
    kwin_ = new testing::KWinSession(bus_->address());
  }
  static void TearDownTestSuite() {
    delete kwin_;
    delete bus_;
    delete home_;
  }

  static testing::TempDir* home_;
  static testing::DbusSession* bus_;
  static testing::KWinSession* kwin_;
};

testing::TempDir* KWinFrontWindowReaderTest::home_ = nullptr;
testing::DbusSession* KWinFrontWindowReaderTest::bus_ = nullptr;
testing::KWinSession* KWinFrontWindowReaderTest::kwin_ = nullptr;

TEST_F(KWinFrontWindowReaderTest, TheScriptReportsTheActiveWindowAtOnceAndAtEveryActivation) {
  WaylandWindow editor(*kwin_, "corvane-test-editor");
  auto reader = start_reader(bus_->address());
  auto front = wait_for_front(*reader, editor.pid());
  ASSERT_TRUE(front.has_value()) << kwin_->output();
  ASSERT_EQ(front->process_id, editor.pid()) << kwin_->output();
  EXPECT_EQ(front->app_name, "corvane-test-editor");
  EXPECT_EQ(front->app_path, editor.path());
  EXPECT_GE(front->width, 50u);

  {
    WaylandWindow viewer(*kwin_, "corvane-test-viewer");
    front = wait_for_front(*reader, viewer.pid());
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->app_name, "corvane-test-viewer");
  }
  // The viewer closes; KWin hands the focus back.
  EXPECT_TRUE(wait_for_front(*reader, editor.pid()).has_value()) << kwin_->output();
}

TEST_F(KWinFrontWindowReaderTest, AReportFromAnotherCallerThanKWinIsRefused) {
  WaylandWindow editor(*kwin_, "corvane-test-editor");
  auto bus = SessionBus::open(bus_->address());
  ASSERT_TRUE(bus.has_value());
  const auto agent = bus->unique_name();
  auto started = KWinFrontWindowReader::start(std::move(*bus));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& reader = **started;
  ASSERT_TRUE(wait_for_front(reader, editor.pid()).has_value());

  auto intruder = SessionBus::open(bus_->address());
  ASSERT_TRUE(intruder.has_value());
  std::string refusal;
  // The reader answers only while it reads, so the call waits on a thread of its own.
  std::thread call([&] {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        intruder->connection(), agent.c_str(), FRONT_WINDOW_OBJECT, FRONT_WINDOW_INTERFACE, "Activated",
        g_variant_new("(sss)", "1", "800", "600"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) refusal = g_dbus_error_get_remote_error(error) ? g_dbus_error_get_remote_error(error) : "";
    g_clear_error(&error);
  });
  for (int i = 0; i < 50; ++i) {
    const auto front = reader.front_window();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->process_id, editor.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  call.join();
  EXPECT_EQ(refusal, "org.freedesktop.DBus.Error.AccessDenied");
}

TEST_F(KWinFrontWindowReaderTest, ANewReaderReplacesTheScriptAndTheLastOneTakesItAlong) {
  WaylandWindow editor(*kwin_, "corvane-test-editor");
  auto first = start_reader(bus_->address());
  auto second = start_reader(bus_->address());
  ASSERT_TRUE(wait_for_front(*second, editor.pid()).has_value());
  // The first reader of a set of tasks goes after the next set started: the script stays.
  first.reset();
  EXPECT_TRUE(script_loaded(bus_->address()));
  {
    WaylandWindow viewer(*kwin_, "corvane-test-viewer");
    EXPECT_TRUE(wait_for_front(*second, viewer.pid()).has_value());
  }
  second.reset();
  EXPECT_FALSE(script_loaded(bus_->address()));
}

TEST_F(KWinFrontWindowReaderTest, TheChoiceTakesKWinInAWaylandSession) {
  WaylandWindow editor(*kwin_, "corvane-test-editor");
  testing::ScopedEnv no_sway("SWAYSOCK", "");
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", kwin_->wayland_socket().string());
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  auto source = choose_front_window_source();
  ASSERT_TRUE(source.reader);
  EXPECT_TRUE(source.wayland);
  EXPECT_TRUE(wait_for_front(*source.reader, editor.pid()).has_value());
}

TEST(KWinFrontWindowReader, StartFailsWhereKWinIsNotOnTheBus) {
  testing::DbusSession bus;
  auto connection = SessionBus::open(bus.address());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const auto reader = KWinFrontWindowReader::start(std::move(*connection));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(), "KWin is not on the session bus");
}

}  // namespace
}  // namespace pelto::services::linux
