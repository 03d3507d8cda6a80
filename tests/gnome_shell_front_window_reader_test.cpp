#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/linux/gnome_shell_extension.h"
#include "services/linux/gnome_shell_front_window_reader.h"
#include "base/paths.h"
#include "services/linux/platform_factory.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for_front.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;

constexpr const char* STAND_IN_XML = R"(<node>
  <interface name="io.corvane.FrontWindow">
    <method name="GetFrontWindow">
      <arg type="u" name="pid" direction="out"/>
      <arg type="u" name="width" direction="out"/>
      <arg type="u" name="height" direction="out"/>
    </method>
    <signal name="FrontWindowChanged">
      <arg type="u" name="pid"/>
      <arg type="u" name="width"/>
      <arg type="u" name="height"/>
    </signal>
  </interface>
  <interface name="org.gnome.Shell">
    <property name="ShellVersion" type="s" access="read"/>
  </interface>
</node>)";

// GNOME Shell as far as the reader meets it: org.gnome.Shell on the bus with its version and, while the
// extension is on, the extension's object and its signal. Served from a thread of its own.
class ShellStandIn {
 public:
  explicit ShellStandIn(const std::string& bus_address) {
    std::promise<void> ready;
    thread_ = std::thread([this, bus_address, &ready] { serve(bus_address, ready); });
    ready.get_future().wait();
  }
  ~ShellStandIn() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The focus moves: the extension answers with it from now on and, while on, says so.
  void show(std::uint32_t pid, std::uint32_t width, std::uint32_t height) {
    {
      std::lock_guard lock(mutex_);
      front_ = {pid, width, height};
    }
    if (extension_on_) announce(pid, width, height);
  }
  // As the Shell enables the extension: it says where the focus is.
  void enable_extension() {
    extension_on_ = true;
    std::lock_guard lock(mutex_);
    announce(front_.pid, front_.width, front_.height);
  }
  void set_extension_on(bool on) { extension_on_ = on; }
  int calls() const { return calls_; }
  void leave_bus() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.gnome.Shell"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

 private:
  struct Front {
    std::uint32_t pid = 0, width = 0, height = 0;
  };

  void announce(std::uint32_t pid, std::uint32_t width, std::uint32_t height) {
    g_dbus_connection_emit_signal(connection_, nullptr, FRONT_WINDOW_OBJECT, FRONT_WINDOW_INTERFACE,
                                  "FrontWindowChanged", g_variant_new("(uuu)", pid, width, height), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  void serve(const std::string& bus_address, std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(STAND_IN_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {&ShellStandIn::on_call, &ShellStandIn::on_get, nullptr, {}};
    g_dbus_connection_register_object(connection_, FRONT_WINDOW_OBJECT, node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(connection_, "/org/gnome/Shell", node->interfaces[1], &vtable, this, nullptr,
                                      nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.gnome.Shell", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ShellStandIn*>(data);
    ++self->calls_;
    if (!self->extension_on_) {
      // What the Shell answers for an object that no extension exports.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "No such interface");
      return;
    }
    std::lock_guard lock(self->mutex_);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(uuu)", self->front_.pid, self->front_.width, self->front_.height));
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_string("43.9");
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  Front front_;
  std::atomic<bool> extension_on_{true};
};

// A reader that always sees the same window, in place of the X server's.
class FixedReader final : public FrontWindowReader {
 public:
  std::optional<FrontWindow> front_window() override {
    FrontWindow front;
    front.app_name = "xwayland-application";
    front.process_id = 7;
    return front;
  }
};

class GnomeShellFrontWindowReaderTest : public ::testing::Test {
 protected:
  GnomeShellFrontWindowReader make_reader() {
    auto connection = SessionBus::open(bus_.address());
    if (!connection) throw std::runtime_error(connection.error());
    return GnomeShellFrontWindowReader(std::move(*connection), std::make_unique<FixedReader>());
  }

  testing::DbusSession bus_;
  ShellStandIn shell_{bus_.address()};
};

TEST_F(GnomeShellFrontWindowReaderTest, AskedOnceThenFollowedThroughTheExtensionsSignal) {
  shell_.show(static_cast<std::uint32_t>(getpid()), 800, 600);
  auto reader = make_reader();
  auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->process_id, getpid());
  EXPECT_EQ(front->app_path, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(front->app_name, fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(front->width, 800u);

  // No application's window in front, or one too small: nothing, and not the fallback's window.
  shell_.show(0, 0, 0);
  EXPECT_TRUE(testing::poll_until([&] { return !reader.front_window(); }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(50)));
  shell_.show(static_cast<std::uint32_t>(getpid()), 49, 600);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(reader.front_window().has_value());
  shell_.show(static_cast<std::uint32_t>(getppid()), 640, 480);
  front = testing::wait_for_front(reader, getppid(), std::chrono::seconds(5));
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->process_id, getppid());
  EXPECT_EQ(shell_.calls(), 1);
}

TEST_F(GnomeShellFrontWindowReaderTest, TheFallbackServesUntilTheExtensionSpeaks) {
  shell_.set_extension_on(false);
  auto reader = make_reader();
  for (int i = 0; i < 3; ++i) {
    const auto front = reader.front_window();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->app_name, "xwayland-application");
  }
  EXPECT_EQ(shell_.calls(), 1);

  shell_.show(static_cast<std::uint32_t>(getpid()), 800, 600);
  shell_.enable_extension();
  EXPECT_TRUE(testing::wait_for_front(reader, getpid(), std::chrono::seconds(5)).has_value());
}

TEST_F(GnomeShellFrontWindowReaderTest, ASignalFromAnotherConnectionThanTheShellsIsIgnored) {
  shell_.show(static_cast<std::uint32_t>(getpid()), 800, 600);
  auto bus = SessionBus::open(bus_.address());
  ASSERT_TRUE(bus.has_value());
  const auto agent = bus->unique_name();
  GnomeShellFrontWindowReader reader(std::move(*bus), std::make_unique<FixedReader>());
  ASSERT_EQ(reader.front_window()->process_id, getpid());

  auto intruder = SessionBus::open(bus_.address());
  ASSERT_TRUE(intruder.has_value());
  for (const char* destination : {static_cast<const char*>(nullptr), agent.c_str()}) {
    g_dbus_connection_emit_signal(intruder->connection(), destination, FRONT_WINDOW_OBJECT, FRONT_WINDOW_INTERFACE,
                                  "FrontWindowChanged", g_variant_new("(uuu)", 1u, 800u, 600u), nullptr);
  }
  g_dbus_connection_flush_sync(intruder->connection(), nullptr, nullptr);
  // A signal that the Shell sends after them is seen, so theirs have had their chance.
  shell_.show(static_cast<std::uint32_t>(getppid()), 640, 480);
  std::optional<FrontWindow> front;
  ASSERT_TRUE(testing::poll_until(
      [&] {
        front = reader.front_window();
        EXPECT_TRUE(front.has_value());
        EXPECT_NE(front ? front->process_id : 0, 1);
        return front && front->process_id == getppid();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50)));
}

TEST_F(GnomeShellFrontWindowReaderTest, WhatTheShellSaidGoesWithItWhenItLeavesTheBus) {
  shell_.show(static_cast<std::uint32_t>(getpid()), 800, 600);
  auto reader = make_reader();
  ASSERT_EQ(reader.front_window()->process_id, getpid());
  shell_.leave_bus();
  EXPECT_TRUE(testing::poll_until(
      [&] {
        const auto front = reader.front_window();
        return front && front->app_name == "xwayland-application";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50)));
}

// The choice in a GNOME Wayland session, with the Shell's settings in memory.
class GnomeShellChoiceTest : public GnomeShellFrontWindowReaderTest {
 protected:
  void SetUp() override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE) : nullptr;
    if (schema == nullptr) GTEST_FAIL() << "the org.gnome.shell schema (gnome-shell-common) is not installed";
    g_settings_schema_unref(schema);
    settings_ = g_settings_new("org.gnome.shell");
    set_setting("enabled-extensions", {"other@example.org"});
    set_setting("disabled-extensions", {});
  }

  void set_setting(const char* key, const std::vector<std::string>& values) {
    std::vector<const gchar*> pointers;
    for (const auto& value : values) pointers.push_back(value.c_str());
    pointers.push_back(nullptr);
    g_settings_set_strv(settings_, key, pointers.data());
  }
  void TearDown() override {
    if (settings_ != nullptr) g_object_unref(settings_);
  }

  std::vector<std::string> setting(const char* key) const {
    gchar** values = g_settings_get_strv(settings_, key);
    std::vector<std::string> out;
    for (gchar** v = values; *v != nullptr; ++v) out.emplace_back(*v);
    g_strfreev(values);
    return out;
  }

  testing::TempDir data_;
  const Paths paths_{.home = data_.path(), .state_home = data_.path() / "state"};
  testing::ScopedEnv backend_{"GSETTINGS_BACKEND", "memory"};
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
  testing::ScopedEnv session_bus_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  testing::ScopedEnv no_sway_{"SWAYSOCK", ""};
  testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-0"};
  testing::ScopedEnv no_x_{"DISPLAY", ":4093"};
  GSettings* settings_ = nullptr;
};

TEST_F(GnomeShellChoiceTest, InstalledAndEnabledAtTheAgentsStartThenReadThrough) {
  testing::LogCapture log;
  shell_.show(static_cast<std::uint32_t>(getpid()), 800, 600);
  setup_gnome_extension(paths_);
  const auto folder = data_.path() / "gnome-shell/extensions" / GNOME_EXTENSION_UUID;
  // The stand-in is GNOME 43: the entry point of that generation.
  EXPECT_EQ(testing::read_file(folder / "extension.js"), gnome_extension_files(43).at("extension.js"));
  EXPECT_EQ(setting("enabled-extensions"), (std::vector<std::string>{"other@example.org", GNOME_EXTENSION_UUID}));

  auto source = choose_front_window_source();
  EXPECT_TRUE(source.wayland);
  ASSERT_TRUE(source.reader);
  const auto front = source.reader->front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->process_id, getpid());
  EXPECT_TRUE(log.contains("Front window read through the GNOME Shell extension front-window@corvane.io."));
}

TEST_F(GnomeShellChoiceTest, EnabledOnceAndNeverTakenOutOfDisabledExtensions) {
  struct Case {
    const char* name;
    std::vector<std::string> disabled;
    bool enabled_before;  // by an earlier start, and taken out of enabled-extensions by hand since
    bool turned_off;
  };
  const Case cases[] = {
      {"a new user", {}, false, false},
      {"a user who disabled it", {GNOME_EXTENSION_UUID}, false, true},
      {"a user who took it out of the list", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.log_folder());
    set_setting("enabled-extensions", {"other@example.org"});
    set_setting("disabled-extensions", c.disabled);
    if (c.enabled_before) testing::write_file(paths_.log_folder() / GNOME_EXTENSION_ENABLED_FILE, "");
    shell_.set_extension_on(false);
    for (int start = 0; start < 2; ++start) {
      testing::LogCapture log;
      setup_gnome_extension(paths_);
      const std::vector<std::string> enabled =
          c.turned_off ? std::vector<std::string>{"other@example.org"}
                       : std::vector<std::string>{"other@example.org", GNOME_EXTENSION_UUID};
      EXPECT_EQ(setting("enabled-extensions"), enabled);
      EXPECT_EQ(setting("disabled-extensions"), c.disabled);
      const auto source = make_front_window_reader();
      EXPECT_FALSE(source.wayland);
      // Turned off: one line, which says what is not seen.
      ASSERT_EQ(log.records().size(), c.turned_off ? 1u : 2u) << ::testing::PrintToString(log.records());
      EXPECT_TRUE(log.contains(c.turned_off ? "WARN pelto::services::linux::platform_factory The GNOME Shell extension "
                                              "front-window@corvane.io is turned off in the Shell's settings"
                                            : "is installed and enabled; it takes effect at the next login"))
          << log.records()[0];
      EXPECT_EQ(log.contains("This is a Wayland session"), !c.turned_off);
    }
  }
}

TEST_F(GnomeShellChoiceTest, NoRecordIsWrittenIntoALogFolderThatOthersCanChangeAndSoNothingIsEnabled) {
  fs::remove_all(paths_.log_folder());
  fs::create_directories(paths_.log_folder());
  fs::permissions(paths_.log_folder(), fs::perms(0777));
  set_setting("enabled-extensions", {"other@example.org"});
  set_setting("disabled-extensions", {});
  setup_gnome_extension(paths_);
  EXPECT_EQ(setting("enabled-extensions"), std::vector<std::string>{"other@example.org"});
  EXPECT_FALSE(fs::exists(paths_.log_folder() / GNOME_EXTENSION_ENABLED_FILE));
  fs::permissions(paths_.log_folder(), fs::perms(0700));
}

}  // namespace
}  // namespace pelto::services::linux
