#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/linux/gnome_shell_extension.h"
#include "services/linux/gnome_shell_front_window_reader.h"
#include "base/child_process.h"
#include "base/paths.h"
#include "services/linux/platform_factory.h"
#include "base/trim.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/polling.h"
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
            {"XDG_DATA_DIRS", system_data_.string() + ":/usr/local/share:/usr/share"},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}};
  }

  // One login: a Shell of its own.
  void log_in() {
    shell_.reset();
    shell_ = std::make_unique<GnomeShellSession>(bus_->address(), user_environment());
    setenv("WAYLAND_DISPLAY", shell_->wayland_socket().c_str(), 1);
  }

  // The agent's start, then its collection's choice of reader.
  FrontWindowSource agent_starts() {
    const auto paths = Paths::from_environment();
    if (paths) setup_gnome_extension(*paths);
    return make_front_window_reader();
  }

  // The Shell's settings as the Shell itself sees them.
  std::vector<std::string> setting(const char* key) const {
    GSettings* settings = g_settings_new("org.gnome.shell");
    gchar** values = g_settings_get_strv(settings, key);
    std::vector<std::string> out;
    for (gchar** v = values; *v != nullptr; ++v) out.emplace_back(*v);
    g_strfreev(values);
    g_object_unref(settings);
    return out;
  }

  // The Shell acts on its own write at once, before the settings service has stored it for other readers.
  bool user_extensions_off() const {
    GSettings* settings = g_settings_new("org.gnome.shell");
    const bool off = g_settings_get_boolean(settings, "disable-user-extensions") != FALSE;
    g_object_unref(settings);
    return off;
  }

  // A call of the Shell's extensions interface, as the Extensions application makes it (through a service
  // of the Shell's that forwards it).
  bool extensions_call(const char* method) const {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions", method,
        g_variant_new("(s)", GNOME_EXTENSION_UUID), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    g_object_unref(connection);
    if (reply == nullptr) return false;
    gboolean done = FALSE;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done != FALSE;
  }

  // The Extensions application's switch of every user extension.
  bool user_extensions_enabled(bool enabled) const {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.gnome.Shell.Extensions", "UserExtensionsEnabled", g_variant_new_boolean(enabled)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(connection);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

  // Logs in twice, so that the Shell has loaded the extension that the first login's agent installed.
  GnomeShellFrontWindowReader* extension_running(FrontWindowSource& source) {
    log_in();
    (void)agent_starts();
    log_in();
    source = agent_starts();
    return answering(source);
  }

  // The source's reader once the extension answers through it; null when it does not. The Shell enables
  // its extensions after it came onto the bus, so the choice may come too early; the reader serves as
  // soon as the extension answers.
  static GnomeShellFrontWindowReader* answering(const FrontWindowSource& source) {
    auto* reader = dynamic_cast<GnomeShellFrontWindowReader*>(source.reader.get());
    if (reader == nullptr) return nullptr;
    if (!testing::poll_until([&] { return reader->ask_extension().has_value(); }, EXTENSION_TIMEOUT, 50ms)) {
      return nullptr;
    }
    return reader;
  }

  testing::TempDir home_;
  // Where a package puts the system's copy.
  fs::path system_data_ = home_ / "system-share";
  // The login's, shared by the Shell, the agent and dconf's writer as at a real login.
  fs::path runtime_ = [this] {
    const auto folder = home_ / "runtime";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
  }();
  std::unique_ptr<testing::DbusSession> bus_;
  std::unique_ptr<GnomeShellSession> shell_;
  GDBusConnection* shared_bus_ = nullptr;
};

TEST_F(GnomeShellExtensionTest, TheExtensionInstalledAtOneLoginTellsTheFocusedWindowFromTheNext) {
  {
    testing::LogCapture log;
    log_in();
    const auto first = agent_starts();
    EXPECT_FALSE(first.wayland);
    EXPECT_TRUE(log.contains("takes effect at the next login")) << ::testing::PrintToString(log.records());
  }
  ASSERT_TRUE(fs::exists(home_ / ".local/share/gnome-shell/extensions" / GNOME_EXTENSION_UUID / "extension.js"))
      << shell_->output();
  EXPECT_EQ(setting("enabled-extensions"), std::vector<std::string>{GNOME_EXTENSION_UUID});

  log_in();
  const auto second = agent_starts();
  auto* reader = answering(second);
  ASSERT_NE(reader, nullptr) << shell_->output();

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

// Installed by the package before the login, the extension runs as soon as the agent enables it.
TEST_F(GnomeShellExtensionTest, ThePackagesCopyServesInTheSameLoginAndNoneIsWrittenInTheHome) {
  const auto packaged = system_data_ / "gnome-shell/extensions" / GNOME_EXTENSION_UUID;
  const auto output = run_process({"gnome-shell", "--version"});
  ASSERT_TRUE(output && output->standard_output.starts_with("GNOME Shell "));
  const auto major = parse_shell_major_version(trim(output->standard_output.substr(12)));
  ASSERT_TRUE(major);
  for (const auto& [name, content] : gnome_extension_files(*major)) testing::write_file(packaged / name, content);

  log_in();
  const auto source = agent_starts();
  EXPECT_NE(answering(source), nullptr) << shell_->output();
  EXPECT_FALSE(fs::exists(home_ / ".local/share/gnome-shell/extensions")) << "the package's copy serves";
  EXPECT_EQ(setting("enabled-extensions"), std::vector<std::string>{GNOME_EXTENSION_UUID});
}

TEST_F(GnomeShellExtensionTest, TheUsersChoiceToTurnTheExtensionOffStands) {
  struct Case {
    const char* name;
    std::function<void()> turn_off;
    // The Shell's lists once it has done what the user asked.
    std::vector<std::string> enabled_after;
    std::vector<std::string> disabled_after;
    bool user_extensions_off_after = false;
  };
  const std::vector<Case> cases = {
      {"disabled in the Extensions application",
       [this] { ASSERT_TRUE(extensions_call("DisableExtension")); }, {}, {GNOME_EXTENSION_UUID}},
      {"every user extension turned off",
       [this] { ASSERT_TRUE(user_extensions_enabled(false)); }, {GNOME_EXTENSION_UUID}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      GSettings* settings = g_settings_new("org.gnome.shell");
      g_settings_reset(settings, "enabled-extensions");
      g_settings_reset(settings, "disabled-extensions");
      g_settings_reset(settings, "disable-user-extensions");
      g_settings_sync();
      g_object_unref(settings);
    }
    std::filesystem::remove_all(home_.path() / ".local");
    FrontWindowSource source;
    ASSERT_NE(extension_running(source), nullptr) << shell_->output();
    c.turn_off();
    ASSERT_TRUE(testing::poll_until(
        [&] {
          return !dynamic_cast<GnomeShellFrontWindowReader*>(source.reader.get())->ask_extension() &&
                 setting("enabled-extensions") == c.enabled_after &&
                 setting("disabled-extensions") == c.disabled_after &&
                 user_extensions_off() == c.user_extensions_off_after;
        },
        EXTENSION_TIMEOUT, 50ms));

    // The next start of the agent, in this login and the next.
    for (const bool next_login : {false, true}) {
      SCOPED_TRACE(next_login ? "at the next login" : "in the same login");
      if (next_login) log_in();
      testing::LogCapture log;
      const auto again = agent_starts();
      EXPECT_FALSE(again.wayland) << "the X server's reader serves";
      EXPECT_EQ(setting("enabled-extensions"), c.enabled_after);
      EXPECT_EQ(setting("disabled-extensions"), c.disabled_after);
      std::vector<std::string> warnings;
      for (const auto& record : log.records()) {
        if (record.starts_with("WARN ")) warnings.push_back(record);
      }
      ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.records());
      EXPECT_NE(warnings[0].find("front-window@corvane.io is turned off"), std::string::npos) << warnings[0];
    }
  }
}

}  // namespace
}  // namespace pelto::services::linux
