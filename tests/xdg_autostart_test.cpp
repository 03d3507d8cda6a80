/*
 * Tests that setting up autostart writes a "Corvane.desktop" entry under the autostart folder, and
 * that GLib reads its Exec line back to the exact program path and can launch it. They also cover
 * the log records, replacing an earlier entry with a new file rather than rewriting it, honouring
 * XDG_CONFIG_HOME only when it is absolute, and a blocked configuration folder. The fixture gives
 * each test a temporary home, a separate folder for fake programs and a capture of log records.
 * Each fake program writes its own $0 into the file named by CORVANE_LAUNCH_MARKER, so a launch is
 * checked by reading that file.
 */
#include "services/linux/xdg_autostart.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/polling.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The exact bytes expected in the entry; exec is inserted verbatim, so the caller adds any quotes
// or escapes.
std::string expected_entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + exec + "\n";
}

// The program's path as GLib's launcher gets it from the Exec line: field codes expanded ("%%" is
// "%"), then split as a shell would.
std::vector<std::string> exec_as_glib_splits_it(const std::string& entry_file) {
  GKeyFile* keys = g_key_file_new();
  std::vector<std::string> argv;
  // If the file does not load or Exec does not parse, argv comes back empty, so the caller's
  // comparison fails instead of crashing.
  if (g_key_file_load_from_file(keys, entry_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    std::string expanded;
    for (const char* c = exec; c != nullptr && *c != '\0'; ++c) {
      // Only "%%" is collapsed, so "100%%" becomes "100%"; any other field code is kept as it
      // stands.
      if (*c == '%' && c[1] == '%') ++c;
      expanded += *c;
    }
    g_free(exec);
    gchar** words = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &words, nullptr)) {
      for (gchar** w = words; *w != nullptr; ++w) argv.emplace_back(*w);
      g_strfreev(words);
    }
  }
  g_key_file_free(keys);
  return argv;
}

// Deleter that lets unique_ptr drop the GObject reference on every exit, including an early return
// from a failed ASSERT.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

class XdgAutostart : public ::testing::Test {
 protected:
  // Points the paths at the temporary home, so the real user configuration is never touched.
  void SetUp() override { paths.home = home.path(); }

  // A program that writes the path it was started by into the marker file.
  fs::path program(const std::string& folder) {
    const fs::path file = programs / folder / "corvane-agent";
    write_file(file, "#!/bin/sh\nprintf '%s' \"$0\" > \"$CORVANE_LAUNCH_MARKER\"\n");
    // Owner read, write and execute only, which is enough for the launcher to run the script.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  TempDir home;
  TempDir programs{pelto::testing::private_base()};
  Paths paths;
  pelto::testing::LogCapture log;
};

TEST_F(XdgAutostart, WritesTheEntryThatGlibReadsBackToTheSameProgram) {
  struct Case {
    const char* folder;
    const char* exec_path;  // the folder as it stands in the Exec line
    bool quoted;
  };
  // exec_path is the folder after two escaping layers. Inside quotes, backslash, double quote,
  // dollar and backtick get a backslash, and then the key-file layer doubles every backslash, so
  // one backslash ends up as four. Tab and newline become \t and \n, and "%" becomes "%%". Only
  // folders with spaces or reserved characters are quoted.
  const std::vector<Case> cases = {
      {"bin", "bin", false},
      {"My Programs", "My Programs", true},
      {"say \"hi\"", "say \\\\\"hi\\\\\"", true},
      {"back\\slash", "back\\\\\\\\slash", true},
      {"100%", "100%%", false},
      {"50% off", "50%% off", true},
      {"$HOME and `id`", "\\\\$HOME and \\\\`id\\\\`", true},
      {"O'Brien", "O'Brien", true},
      {"tab\there", "tab\\there", true},
      {"line\nbreak", "line\\nbreak", true},
      {"R&D; (old) <tools> ~me #1 *?|", "R&D; (old) <tools> ~me #1 *?|", true},
      {"Café", "Café", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path executable = program(c.folder);
    // Clears the previous case's records so that exactly one record from this setup call is
    // counted.
    log.clear();
    setup_autostart(paths, executable);
    EXPECT_EQ(log.records().size(), 1u);

    const fs::path entry = home / ".config/autostart/Corvane.desktop";
    const std::string path_in_exec = programs.path().string() + "/" + c.exec_path + "/corvane-agent";
    EXPECT_EQ(read_file(entry), expected_entry(c.quoted ? "\"" + path_in_exec + "\"" : path_in_exec));
    // The argv must be a single word equal to the program path, which shows that the quoting kept
    // spaces and shell characters inside one argument.
    EXPECT_EQ(exec_as_glib_splits_it(entry), std::vector<std::string>{executable.string()});

    // GLib's desktop-entry loader looks the program up as the Exec line names it before field codes are
    // expanded, so it cannot load an entry whose path holds "%"; every other one it starts.
    if (std::string_view(c.folder).find('%') != std::string_view::npos) continue;
    std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new_from_filename(entry.c_str()));
    ASSERT_TRUE(info);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info.get())), "Corvane");
    const fs::path marker = programs / "started-by";
    // Removes the marker left by the previous case, so the poll waits for this launch.
    fs::remove(marker);
    ScopedEnv marker_env("CORVANE_LAUNCH_MARKER", marker.string());
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error)) << error->message;
    // The launch does not wait for the script, so this polls for up to 10s every 10ms; the
    // non-empty check skips a marker that exists but is not yet written.
    testing::poll_until([&] { return fs::exists(marker) && !read_file(marker).empty(); }, 10s, 10ms);
    EXPECT_EQ(read_file(marker), executable.string());
  }
}

TEST_F(XdgAutostart, LogsAsTheLaunchAgentDoes) {
  const fs::path executable = program("bin");
  setup_autostart(paths, executable);
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"INFO pelto Installing auto start for app \"" + executable.string() + "\""});

  log.clear();
  // A failed executable lookup is logged as an ERROR with the failure's message appended.
  setup_autostart(paths, fail("No such file or directory (os error 2)"));
  EXPECT_EQ(log.records(), std::vector<std::string>{
                               "ERROR pelto Failed to get current executable path: No such file or directory (os error 2)"});
}

TEST_F(XdgAutostart, ReplacesAnEarlierEntryWholeByRenamingANewFileOverIt) {
  const fs::path folder = home / ".config/autostart";
  // The old content is far longer than the new entry, so a rewrite in place that did not truncate
  // would leave trailing bytes.
  write_file(folder / "Corvane.desktop", std::string(10000, 'x'));
  write_file(folder / "other.desktop", "[Desktop Entry]\n");
  struct stat before {};
  ASSERT_EQ(stat((folder / "Corvane.desktop").c_str(), &before), 0);

  const fs::path executable = program("second");
  setup_autostart(paths, executable);
  EXPECT_EQ(read_file(folder / "Corvane.desktop"), expected_entry(executable.string()));
  struct stat after {};
  ASSERT_EQ(stat((folder / "Corvane.desktop").c_str(), &after), 0);
  // A new inode means the name now refers to a different file, renamed over the old one.
  EXPECT_NE(after.st_ino, before.st_ino) << "the old file was rewritten in place";
  // No temporary file is left behind.
  std::vector<std::string> names;
  // The listing shows the unrelated entry survives and no temporary file remains.
  for (const auto& file : fs::directory_iterator(folder)) names.push_back(file.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Corvane.desktop", "other.desktop"}));
}

TEST_F(XdgAutostart, FollowsXdgConfigHome) {
  const fs::path executable = program("bin");
  {
    // The inner scope restores XDG_CONFIG_HOME before the relative-value check.
    ScopedEnv config("XDG_CONFIG_HOME", (home / "elsewhere").string());
    auto from_environment = Paths::from_environment();
    ASSERT_TRUE(from_environment);
    EXPECT_TRUE(register_xdg_autostart(*from_environment, executable));
    EXPECT_EQ(read_file(home / "elsewhere/autostart/Corvane.desktop"), expected_entry(executable.string()));
  }
  // A relative value is not a base directory: ~/.config serves.
  ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  // HOME is set so the ~/.config fallback resolves inside the temporary home.
  ScopedEnv home_env("HOME", home.path().string());
  auto from_environment = Paths::from_environment();
  ASSERT_TRUE(from_environment);
  EXPECT_EQ(from_environment->autostart_file(), home / ".config/autostart/Corvane.desktop");
}

TEST_F(XdgAutostart, AnUnwritableConfigurationFolderFailsTheRegistrationOnly) {
  // A regular file at .config makes creating the autostart folder impossible.
  write_file(home / ".config", "a file where the folder should be");
  EXPECT_FALSE(register_xdg_autostart(paths, program("bin")));
  // Setup still yields exactly one log record despite the failed registration.
  setup_autostart(paths, program("bin"));
  EXPECT_EQ(log.records().size(), 1u);
}

}  // namespace
}  // namespace pelto::services::linux
