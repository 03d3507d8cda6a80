#include "services/linux/desktop_entry_lister.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelto::services {

void PrintTo(const InstalledApplicationInfo& app, std::ostream* out) {
  *out << app.name << " at " << app.path.value_or("(none)");
}

namespace linux {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

std::string entry(const std::string& body) { return "[Desktop Entry]\nType=Application\n" + body; }

// A user data folder and a system data folder, and a folder of programs put first on the search path.
class DesktopEntries : public ::testing::Test {
 protected:
  DesktopEntries() : path_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")) {
    make_program("pelto-editor");
    make_program("pelto-viewer");
  }

  void make_program(const std::string& name) {
    write_file(bin_ / name, "#!/bin/sh\n");
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path user_ = dir_ / "user";
  fs::path system_ = dir_ / "system";
  ScopedEnv path_;
};

TEST_F(DesktopEntries, ListsEachApplicationWithItsResolvedExecutable) {
  write_file(system_ / "applications/pelto-editor.desktop", entry("Name=Editor\nExec=pelto-editor %F\n"));
  write_file(system_ / "applications/no-exec.desktop", entry("Name=Settings panel\n"));
  write_file(system_ / "applications/kde/pelto-viewer.desktop", entry("Name=Viewer\nExec=\"pelto-viewer\" %u\n"));
  write_file(system_ / "applications/absolute.desktop", entry("Name=Shell\nExec=/bin/sh -c true\n"));
  // Left out: not a key file, not an application, hidden, a program that is not installed.
  write_file(system_ / "applications/broken.desktop", "this is no desktop entry\n");
  write_file(system_ / "applications/website.desktop",
             "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n");
  write_file(system_ / "applications/removed.desktop", entry("Name=Removed\nExec=pelto-editor\nHidden=true\n"));
  write_file(system_ / "applications/missing.desktop", entry("Name=Missing\nExec=pelto-not-installed\n"));
  write_file(system_ / "applications/readme.txt", "not an entry");

  auto apps = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_THAT(*apps, UnorderedElementsAre(
                         InstalledApplicationInfo{"pelto-editor", (bin_ / "pelto-editor").string()},
                         InstalledApplicationInfo{"no-exec", std::nullopt},
                         InstalledApplicationInfo{"pelto-viewer", (bin_ / "pelto-viewer").string()},
                         InstalledApplicationInfo{"absolute", "/bin/sh"}));
}

TEST_F(DesktopEntries, AnEarlierFolderShadowsTheSameEntry) {
  write_file(user_ / "applications/pelto-editor.desktop", entry("Name=My editor\nExec=pelto-viewer\n"));
  write_file(system_ / "applications/pelto-editor.desktop", entry("Name=Editor\nExec=pelto-editor\n"));
  // A hidden user entry removes the system's one.
  write_file(user_ / "applications/pelto-viewer.desktop", entry("Name=Viewer\nExec=pelto-viewer\nHidden=true\n"));
  write_file(system_ / "applications/pelto-viewer.desktop", entry("Name=Viewer\nExec=pelto-viewer\n"));

  auto apps = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_THAT(*apps, UnorderedElementsAre(InstalledApplicationInfo{"pelto-editor", (bin_ / "pelto-viewer").string()}));
}

TEST_F(DesktopEntries, FailsOnlyWhenNoApplicationFolderCanBeRead) {
  auto none = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No application folder can be read");

  fs::create_directories(system_ / "applications");
  auto empty = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(DesktopEntries, DefaultFoldersFollowTheXdgVariables) {
  write_file(user_ / "applications/pelto-editor.desktop", entry("Name=Editor\nExec=pelto-editor\n"));
  write_file(system_ / "applications/pelto-viewer.desktop", entry("Name=Viewer\nExec=pelto-viewer\n"));
  ScopedEnv home("XDG_DATA_HOME", user_.string());
  ScopedEnv dirs("XDG_DATA_DIRS", system_.string());
  EXPECT_EQ(xdg_data_folders(), (std::vector<fs::path>{user_, system_}));
  auto apps = DesktopEntryLister().list_applications();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_THAT(*apps, UnorderedElementsAre(
                         InstalledApplicationInfo{"pelto-editor", (bin_ / "pelto-editor").string()},
                         InstalledApplicationInfo{"pelto-viewer", (bin_ / "pelto-viewer").string()}));
}

}  // namespace
}  // namespace linux
}  // namespace pelto::services
