#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "services/linux/gnome_shell_front_window_reader.h"
#include "services/linux/platform_factory.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for_front.h"
#include "support/wayland_session.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GnomeShellSession;
using testing::wait_for_front;
using testing::WaylandWindow;

// The Shell loads its extensions a moment after it is on the bus.
constexpr auto EXTENSION_TIMEOUT = 20s;

// A user's GNOME on Wayland, in a home of the test's own; settings go through dconf on the session bus, as
// at a real login. The XDG folders are this process's own before GLib reads them.
class GnomeShellExtensionTest : public ::testing::Test {
 protected:
  GnomeShellExtensionTest() {
    for (const auto& [name, value] : user_environment()) setenv(name.c_str(), value.c_str(), 1);
    unsetenv("GSETTINGS_BACKEND");
    unsetenv("SWAYSOCK");
    unsetenv("DISPLAY");
    bus_ = std::make_unique<testing::DbusSession>();
    bus_->export_address();
    // The settings reach dconf over the process's shared connection, which by default ends the process
    // when its bus goes, and the test's bus goes before the process does.
    shared_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared_bus_ != nullptr) g_dbus_connection_set_exit_on_close(shared_bus_, FALSE);
  }
  ~GnomeShellExtensionTest() override {
    if (shared_bus_ != nullptr) g_object_unref(shared_bus_);
  }

  std::map<std::string, std::string> user_environment() const {
    return {{"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}};
  }

  // One login: a Shell, and the agent's choice made once it is there.
  FrontWindowSource log_in() {
    shell_.reset();
    shell_ = std::make_unique<GnomeShellSession>(bus_->address(), user_environment());
    setenv("WAYLAND_DISPLAY", shell_->wayland_socket().c_str(), 1);
    return choose_front_window_source();
  }

  testing::TempDir home_;
  std::unique_ptr<testing::DbusSession> bus_;
  std::unique_ptr<GnomeShellSession> shell_;
  GDBusConnection* shared_bus_ = nullptr;
};

TEST_F(GnomeShellExtensionTest, TheExtensionInstalledAtOneLoginTellsTheFocusedWindowFromTheNext) {
  {
    testing::LogCapture log;
    const auto first = log_in();
    EXPECT_FALSE(first.wayland);
    EXPECT_TRUE(log.contains("takes effect at the next login")) << ::testing::PrintToString(log.records());
  }
  ASSERT_TRUE(fs::exists(home_ / ".local/share/gnome-shell/extensions" / GNOME_EXTENSION_UUID / "extension.js"))
      << shell_->output();

  // The Shell enables its extensions after it came onto the bus, so the choice may come too early; the
  // reader serves as soon as the extension answers.
  auto second = log_in();
  auto* reader = dynamic_cast<GnomeShellFrontWindowReader*>(second.reader.get());
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return reader->ask_extension().has_value(); }, EXTENSION_TIMEOUT))
      << shell_->output();

  WaylandWindow editor(*shell_, "corvane-test-editor");
  auto front = wait_for_front(*reader, editor.pid());
  ASSERT_TRUE(front.has_value()) << shell_->output();
  ASSERT_EQ(front->process_id, editor.pid());
  EXPECT_EQ(front->app_name, "corvane-test-editor");
  EXPECT_EQ(front->app_path, editor.path());
  {
    WaylandWindow viewer(*shell_, "corvane-test-viewer");
    front = wait_for_front(*reader, viewer.pid());
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->process_id, viewer.pid());
  }
  EXPECT_TRUE(wait_for_front(*reader, editor.pid()).has_value()) << shell_->output();
}

}  // namespace
}  // namespace pelto::services::linux
