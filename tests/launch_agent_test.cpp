#include "services/macos_formats/launch_agent.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "services/linux/xdg_autostart.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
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
  TempDir programs{pelto::testing::private_base()};
  Paths paths;
  pelto::testing::LogCapture log;
};

TEST_F(StartAtLogin, FirstStartCreatesFolderAndWritesExactFile) {
  const fs::path program = executable("bin");
  ASSERT_FALSE(fs::exists(paths.launch_agents_folder()));
  {
    const pelto::testing::ScopedUmask umask(0);
    setup_autostart(paths, program);
  }
  EXPECT_EQ(read_file(home / "Library" / "LaunchAgents" / "Corvane.plist"), expected_file(program.string()));
  EXPECT_EQ(fs::status(paths.launch_agents_folder()).permissions(), fs::perms::owner_all);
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

// Another user who can replace the program, or put one of theirs at its path once it is gone, would have
// it run as this user at the next login.
TEST_F(StartAtLogin, AProgramThatAnotherUserCouldReplaceIsNotRegisteredByEitherWriter) {
  const auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
  const TempDir in_tmp;
  const auto in_folder = [&](const std::string& name, fs::perms mode) {
    const fs::path file = executable(name);
    fs::permissions(file.parent_path(), mode);
    return file;
  };
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;
    std::function<std::string(const fs::path&)> why;
  };
  std::vector<Case> cases = {
      {"a folder open to everyone", [&] { return in_folder("open", fs::perms(0777)); },
       [&](const fs::path& p) { return quoted(p.parent_path()) + " can be written by group or others (mode 0777)"; }},
      {"a sticky folder open to everyone, as /tmp is", [&] { return in_folder("sticky", fs::perms(01777)); },
       [&](const fs::path& p) { return quoted(p.parent_path()) + " can be written by group or others (mode 1777)"; }},
      {"a folder that its group may write to", [&] { return in_folder("shared", fs::perms(0775)); },
       [&](const fs::path& p) { return quoted(p.parent_path()) + " can be written by group or others (mode 0775)"; }},
      {"a program that others may write to",
       [&] {
         const fs::path file = executable("writable");
         fs::permissions(file, fs::perms(0757));
         return file;
       },
       [&](const fs::path& p) { return quoted(p) + " can be written by group or others (mode 0757)"; }},
      {"a link to a program in a folder open to everyone",
       [&] {
         const fs::path target = in_folder("open-target", fs::perms(0777));
         const fs::path link = programs / "link" / "corvane-agent";
         fs::create_directories(link.parent_path());
         fs::create_symlink(target, link);
         return link;
       },
       [&](const fs::path&) {
         return quoted(programs / "open-target") + " can be written by group or others (mode 0777)";
       }},
      {"the system's temporary folder",
       [&] {
         const fs::path file = in_tmp / "corvane-agent";
         write_file(file, "");
         return file;
       },
       [&](const fs::path&) {
         return quoted(fs::canonical(fs::temp_directory_path())) + " can be written by group or others (mode 1777)";
       }},
  };
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const std::string owner = std::string("nobody (uid ") + std::to_string(uid) + ")";
    cases.push_back({"a folder of another user",
                     [&, uid] {
                       const fs::path file = executable("of-nobody");
                       EXPECT_EQ(chown(file.parent_path().c_str(), uid, uid), 0);
                       return file;
                     },
                     [&, owner](const fs::path& p) { return quoted(p.parent_path()) + " belongs to " + owner; }});
    cases.push_back({"a program of another user",
                     [&, uid] {
                       const fs::path file = executable("given");
                       EXPECT_EQ(chown(file.c_str(), uid, uid), 0);
                       return file;
                     },
                     [&, owner](const fs::path& p) { return quoted(p) + " belongs to " + owner; }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = c.arrange();
    log.clear();
    setup_autostart(paths, program);
    linux::setup_autostart(paths, program);
    EXPECT_FALSE(fs::exists(paths.launch_agent_file()));
    EXPECT_FALSE(fs::exists(paths.autostart_file()));
    const std::string attempt = "INFO pelto Installing auto start for app \"" + program.string() + "\"";
    const std::string refusal = "WARN pelto Not registering the executable to start at login: " + c.why(program) + ".";
    EXPECT_EQ(log.records(), (std::vector<std::string>{attempt, refusal, attempt, refusal}));
    EXPECT_FALSE(register_launch_agent(paths, program));
    EXPECT_FALSE(linux::register_xdg_autostart(paths, program));
  }

  // Once the folder is the user's alone again, the next start registers it.
  const fs::path program = programs / "open" / "corvane-agent";
  fs::permissions(program.parent_path(), fs::perms(0755));
  setup_autostart(paths, program);
  EXPECT_EQ(read_file(paths.launch_agent_file()), expected_file(program.string()));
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
  // Whether it is then registered depends on the folders the tests were built in, which other tests cover.
  setup_autostart(paths);
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records()[0], "INFO pelto Installing auto start for app \"" + self->string() + "\"");
}

}  // namespace
}  // namespace pelto::services::macos
