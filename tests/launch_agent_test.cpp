#include "services/macos/launch_agent.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "services/linux/xdg_autostart.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::services::macos {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string expected_file(const std::string& escaped_path) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "  <key>Label</key>\n"
         "  <string>Corvane</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array><string>" +
         escaped_path +
         "</string></array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  </dict>\n"
         "</plist>";
}

// The first program argument, as a property-list reader sees the file.
std::string program_argument(const std::string& content) {
  plist_t root = nullptr;
  plist_from_xml(content.data(), static_cast<uint32_t>(content.size()), &root);
  if (root == nullptr) return "<not a property list>";
  std::string argument;
  plist_t first = plist_array_get_item(plist_dict_get_item(root, "ProgramArguments"), 0);
  char* text = nullptr;
  plist_get_string_val(first, &text);
  if (text != nullptr) argument = text;
  std::free(text);
  plist_free(root);
  return argument;
}

class StartAtLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.home = home.path();
    fs::create_directories(home / "Library");
  }

  fs::path executable(const std::string& folder) {
    const fs::path file = programs / folder / "corvane-agent";
    write_file(file, "");
    return file;
  }

  TempDir home;
  TempDir programs;
  Paths paths;
  pelto::testing::LogCapture log;
};

TEST_F(StartAtLogin, FirstStartCreatesFolderAndWritesExactFile) {
  const fs::path program = executable("bin");
  ASSERT_FALSE(fs::exists(paths.launch_agents_folder()));
  setup_autostart(paths, program);
  EXPECT_EQ(read_file(home / "Library" / "LaunchAgents" / "Corvane.plist"), expected_file(program.string()));
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"INFO pelto Installing auto start for app \"" + program.string() + "\""});
}

TEST_F(StartAtLogin, MarkupCharactersInThePathAreEscaped) {
  const fs::path program = executable("R&D <tools>");
  setup_autostart(paths, program);
  const std::string content = read_file(paths.launch_agent_file());
  const std::string escaped = (programs.path() / "R&amp;D &lt;tools&gt;" / "corvane-agent").string();
  EXPECT_EQ(content, expected_file(escaped));
  EXPECT_EQ(program_argument(content), program.string());
}

TEST_F(StartAtLogin, TheLogLineQuotesThePathAsText) {
  struct Case {
    const char* folder;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"O'Brien", "O'Brien"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"tab\there", "tab\\there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    log.clear();
    setup_autostart(paths, executable(c.folder));
    EXPECT_EQ(log.records(), std::vector<std::string>{"INFO pelto Installing auto start for app \"" +
                                                      programs.path().string() + "/" + c.logged +
                                                      "/corvane-agent\""});
  }
}

TEST_F(StartAtLogin, LaterStartReplacesTheWholeFile) {
  fs::create_directories(paths.launch_agents_folder());
  write_file(paths.launch_agent_file(), std::string(10000, 'x'));
  setup_autostart(paths, executable("first"));
  const fs::path later = executable("second");
  setup_autostart(paths, later);
  EXPECT_EQ(read_file(paths.launch_agent_file()), expected_file(later.string()));
}

TEST_F(StartAtLogin, RegistrationFailuresWriteNothingButStillLogTheAttempt) {
  struct Case {
    const char* name;
    fs::path program;
  };
  const std::vector<Case> cases = {
      {"missing program", programs / "gone" / "corvane-agent"},
      {"relative path", "corvane-agent"},
      {"not UTF-8", executable("caf\xE9")},
  };
  // The desktop session's autostart entry follows the same rule.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    setup_autostart(paths, c.program);
    linux::setup_autostart(paths, c.program);
    EXPECT_FALSE(fs::exists(paths.launch_agent_file()));
    EXPECT_FALSE(fs::exists(paths.autostart_file()));
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_TRUE(log.records()[0].starts_with("INFO pelto Installing auto start for app \""));
    EXPECT_EQ(log.records()[1], log.records()[0]);
  }
  EXPECT_EQ(log.records().back(), "INFO pelto Installing auto start for app \"" +
                                      (programs.path() / "caf\\xE9" / "corvane-agent").string() + "\"");

  // Only the last folder is created, never its parents.
  fs::remove_all(home / "Library");
  EXPECT_FALSE(register_launch_agent(paths, executable("bin")));
  EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(StartAtLogin, UnknownExecutableIsLoggedAndSkipped) {
  setup_autostart(paths, fail("No such file or directory (os error 2)"));
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"ERROR pelto Failed to get current executable path: No such file or directory (os error 2)"});
  EXPECT_FALSE(fs::exists(paths.launch_agents_folder()));
}

TEST_F(StartAtLogin, DefaultsToTheRunningExecutable) {
  const auto self = current_executable_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(self->is_absolute());
  EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));
  setup_autostart(paths);
  EXPECT_EQ(program_argument(read_file(paths.launch_agent_file())), self->string());
}

}  // namespace
}  // namespace pelto::services::macos
