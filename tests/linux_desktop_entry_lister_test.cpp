/*
 * Tests the lister that turns desktop entry files into installed applications. Each test writes
 * entries below temporary data folders, builds a DesktopEntryLister over the folders in priority
 * order and compares the result as an unordered set. A fixture puts its own bin folder first on
 * PATH and fills it with executable scripts, so a bare Exec program resolves to a known path. The
 * application name is the entry's file name without .desktop, not its Name key. The path is the
 * resolved executable, or nullopt when the entry has no Exec. parse_exec_target is also tested on
 * its own, for how it sees through env and flatpak run command lines.
 */
#include "services/linux/desktop_entry_lister.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelto::services {

// Lets gtest print an application as its name and path, so a mismatch in UnorderedElementsAre is
// readable.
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

// Every entry gets the group header and Type=Application, so a test only writes the Name and Exec
// lines it cares about.
std::string entry(const std::string& body) { return "[Desktop Entry]\nType=Application\n" + body; }

// A user data folder and a system data folder, and a folder of programs put first on the search path.
class DesktopEntries : public ::testing::Test {
 protected:
  // The scripts' folder goes before the inherited PATH, so the fixture's programs win over
  // installed ones of the same name; ScopedEnv restores PATH when the fixture ends.
  DesktopEntries() : path_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")) {
    make_program("pelto-editor");
    make_program("pelto-viewer");
  }

  void make_program(const std::string& name) {
    write_file(bin_ / name, "#!/bin/sh\n");
    // Setting execute permission lets the script count as an installed program in the PATH lookup.
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

  // dir_ must be declared before the paths and path_, because members are initialized in
  // declaration order and all of them are built from it.
  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path user_ = dir_ / "user";
  fs::path system_ = dir_ / "system";
  ScopedEnv path_;
};

TEST_F(DesktopEntries, ListsEachApplicationWithItsResolvedExecutable) {
  write_file(system_ / "applications/pelto-editor.desktop", entry("Name=Editor\nExec=pelto-editor %F\n"));
  write_file(system_ / "applications/no-exec.desktop", entry("Name=Settings panel\n"));
  // An entry in a subfolder is still found. The quoted program is unquoted, and field codes such
  // as %u and %F do not take part in the lookup.
  write_file(system_ / "applications/kde/pelto-viewer.desktop", entry("Name=Viewer\nExec=\"pelto-viewer\" %u\n"));
  // An absolute program path is given as it stands, and its arguments are ignored.
  write_file(system_ / "applications/absolute.desktop", entry("Name=Shell\nExec=/bin/sh -c true\n"));
  // Left out: not a key file, not an application, hidden, a program that is not installed.
  write_file(system_ / "applications/broken.desktop", "this is no desktop entry\n");
  write_file(system_ / "applications/website.desktop",
             "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n");
  write_file(system_ / "applications/removed.desktop", entry("Name=Removed\nExec=pelto-editor\nHidden=true\n"));
  write_file(system_ / "applications/missing.desktop", entry("Name=Missing\nExec=pelto-not-installed\n"));
  // A file without the .desktop suffix is ignored.
  write_file(system_ / "applications/readme.txt", "not an entry");

  auto apps = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(apps) << apps.error();
  // The names are file stems ("no-exec", not "Settings panel"), and only the entry without Exec
  // has no path.
  EXPECT_THAT(*apps, UnorderedElementsAre(
                         InstalledApplicationInfo{"pelto-editor", (bin_ / "pelto-editor").string()},
                         InstalledApplicationInfo{"no-exec", std::nullopt},
                         InstalledApplicationInfo{"pelto-viewer", (bin_ / "pelto-viewer").string()},
                         InstalledApplicationInfo{"absolute", "/bin/sh"}));
}

TEST_F(DesktopEntries, AnEarlierFolderShadowsTheSameEntry) {
  // The user folder comes first, so its pelto-editor entry replaces the system one as a whole,
  // Exec included; the result therefore points at pelto-viewer.
  write_file(user_ / "applications/pelto-editor.desktop", entry("Name=My editor\nExec=pelto-viewer\n"));
  write_file(system_ / "applications/pelto-editor.desktop", entry("Name=Editor\nExec=pelto-editor\n"));
  // A hidden user entry removes the system's one.
  write_file(user_ / "applications/pelto-viewer.desktop", entry("Name=Viewer\nExec=pelto-viewer\nHidden=true\n"));
  write_file(system_ / "applications/pelto-viewer.desktop", entry("Name=Viewer\nExec=pelto-viewer\n"));

  auto apps = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(apps) << apps.error();
  // The hidden user entry leaves no pelto-viewer at all, not even the system one.
  EXPECT_THAT(*apps, UnorderedElementsAre(InstalledApplicationInfo{"pelto-editor", (bin_ / "pelto-viewer").string()}));
}

TEST_F(DesktopEntries, FailsOnlyWhenNoApplicationFolderCanBeRead) {
  // Neither data folder has an applications subfolder yet, which is the only case that fails.
  auto none = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No application folder can be read");

  // One readable but empty folder is enough for success, giving an empty list.
  fs::create_directories(system_ / "applications");
  auto empty = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(DesktopEntries, DefaultFoldersFollowTheXdgVariables) {
  write_file(user_ / "applications/pelto-editor.desktop", entry("Name=Editor\nExec=pelto-editor\n"));
  write_file(system_ / "applications/pelto-viewer.desktop", entry("Name=Viewer\nExec=pelto-viewer\n"));
  // XDG_DATA_HOME gives the first folder and XDG_DATA_DIRS the ones after it, and the
  // default-constructed lister reads exactly these.
  ScopedEnv home("XDG_DATA_HOME", user_.string());
  ScopedEnv dirs("XDG_DATA_DIRS", system_.string());
  EXPECT_EQ(xdg_data_folders(), (std::vector<fs::path>{user_, system_}));
  auto apps = DesktopEntryLister().list_applications();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_THAT(*apps, UnorderedElementsAre(
                         InstalledApplicationInfo{"pelto-editor", (bin_ / "pelto-editor").string()},
                         InstalledApplicationInfo{"pelto-viewer", (bin_ / "pelto-viewer").string()}));
}

TEST(ParseExecTarget, FindsTheProgramPastEnvAndTheApplicationOfFlatpakRun) {
  struct Case {
    std::vector<std::string> argv;
    ExecTarget target;
  };
  // "envy" is a program of its own, not env. env's options, with separate or joined values, its
  // assignments, "-", "--" and a nested env are skipped, and a -S string is split with shell
  // quoting. env with only assignments has no program. For flatpak the program stays the launcher,
  // and the app id is the first operand after run, past options such as --command tool, with a
  // //branch suffix cut off. Another subcommand, a missing id or an id like ".." or a path gives
  // no id.
  const std::vector<Case> cases = {
      {{"pelto-editor", "%F"}, {"pelto-editor", std::nullopt}},
      {{"envy", "x"}, {"envy", std::nullopt}},
      // Every snap's entry.
      {{"env", "BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/firefox_firefox.desktop",
        "/snap/bin/firefox", "%u"},
       {"/snap/bin/firefox", std::nullopt}},
      {{"/usr/bin/env", "-u", "GTK_MODULES", "-i", "LANG=C", "GDK_BACKEND=x11", "pelto-viewer", "A=1"},
       {"pelto-viewer", std::nullopt}},
      {{"env", "--unset=QT_QPA_PLATFORM", "--chdir", "/opt/app", "-", "app"}, {"app", std::nullopt}},
      {{"env", "-iuFOO", "-C/tmp", "--", "prog", "--", "x"}, {"prog", std::nullopt}},
      {{"env", "-S", "LANG=C 'my prog' --flag"}, {"my prog", std::nullopt}},
      {{"env", "env", "A=1", "prog"}, {"prog", std::nullopt}},
      {{"env", "A=1"}, {std::nullopt, std::nullopt}},
      {{"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64", "--command=gimp-2.10", "--file-forwarding",
        "org.gimp.GIMP", "@@", "%F", "@@"},
       {"/usr/bin/flatpak", "org.gimp.GIMP"}},
      {{"flatpak", "--user", "run", "--command", "tool", "--", "com.example.App//beta", "--help"},
       {"flatpak", "com.example.App"}},
      {{"env", "GDK_SCALE=2", "flatpak", "run", "org.example.Y"}, {"flatpak", "org.example.Y"}},
      {{"flatpak", "info", "org.example.Y"}, {"flatpak", std::nullopt}},
      {{"flatpak", "run"}, {"flatpak", std::nullopt}},
      // An id that is no file name of the launcher folder.
      {{"flatpak", "run", "../../../../usr/bin/sh"}, {"flatpak", std::nullopt}},
      {{"flatpak", "run", "..", "x"}, {"flatpak", std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto target = parse_exec_target(c.argv);
    // The argv is printed on failure because the cases have no names.
    EXPECT_EQ(target.program, c.target.program) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(target.flatpak_app_id, c.target.flatpak_app_id) << ::testing::PrintToString(c.argv);
  }
}

TEST_F(DesktopEntries, EnvAndFlatpakEntriesGiveTheApplicationNotTheLauncher) {
  make_program("env");
  make_program("flatpak");
  // A Flatpak installation links each application's launcher into exports/bin.
  const auto export_launcher = [&](const fs::path& installation, const std::string& id) {
    write_file(installation / "app" / id / "current/active/export/bin" / id, "#!/bin/sh\n");
    fs::create_directories(installation / "exports/bin");
    fs::create_symlink("../../app/" + id + "/current/active/export/bin/" + id, installation / "exports/bin" / id);
    return (installation / "exports/bin" / id).string();
  };
  const fs::path user_flatpak = user_ / "flatpak";
  const fs::path system_flatpak = dir_ / "var/lib/flatpak";
  const auto user_app = export_launcher(user_flatpak, "com.example.Both");
  // Both installations export com.example.Both; the user installation is listed first and wins.
  export_launcher(system_flatpak, "com.example.Both");
  const auto system_app = export_launcher(system_flatpak, "org.gimp.GIMP");
  // Removed since: the link is left dangling.
  export_launcher(system_flatpak, "org.example.Gone");
  // Removing the app folder leaves exports/bin/org.example.Gone dangling, so that entry falls back
  // to the flatpak program found on PATH.
  fs::remove_all(system_flatpak / "app/org.example.Gone");

  const std::string flatpak_exec = "Exec=flatpak run --branch=stable --arch=x86_64 ";
  const fs::path exports = system_flatpak / "exports/share/applications";
  write_file(exports / "org.gimp.GIMP.desktop",
             entry("Name=GIMP\n" + flatpak_exec + "--command=gimp-2.10 --file-forwarding org.gimp.GIMP @@ %F @@\n"));
  write_file(exports / "com.example.Both.desktop", entry("Name=Both\nExec=flatpak run com.example.Both\n"));
  write_file(exports / "org.example.Gone.desktop", entry("Name=Gone\nExec=flatpak run org.example.Gone\n"));
  write_file(system_ / "applications/firefox_firefox.desktop",
             entry("Name=Firefox\nExec=env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/"
                   "firefox_firefox.desktop pelto-viewer %u\n"));
  write_file(system_ / "applications/scaled.desktop",
             entry("Name=Scaled\nExec=/usr/bin/env -u GTK_MODULES GDK_SCALE=2 \"pelto-editor\" --new-window\n"));

  // The second argument lists the installations in priority order. Their exports/share is also
  // passed as a data folder so the exported entries are found at all.
  auto apps =
      DesktopEntryLister({user_, system_flatpak / "exports/share", system_}, {user_flatpak, system_flatpak}).list_applications();
  ASSERT_TRUE(apps) << apps.error();
  // The launcher path is the link in exports/bin, not its target. The env entries resolve to the
  // program that follows env's options and assignments.
  EXPECT_THAT(*apps, UnorderedElementsAre(InstalledApplicationInfo{"org.gimp.GIMP", system_app},
                                          InstalledApplicationInfo{"com.example.Both", user_app},
                                          InstalledApplicationInfo{"org.example.Gone", (bin_ / "flatpak").string()},
                                          InstalledApplicationInfo{"firefox_firefox", (bin_ / "pelto-viewer").string()},
                                          InstalledApplicationInfo{"scaled", (bin_ / "pelto-editor").string()}));
}

TEST_F(DesktopEntries, WalksFoldersLinkedIntoTheApplicationsFolderOnce) {
  const fs::path vendor = dir_ / "opt/vendor/applications";
  write_file(vendor / "viewer.desktop", entry("Name=Viewer\nExec=pelto-viewer\n"));
  write_file(vendor / "tools/editor.desktop", entry("Name=Editor\nExec=pelto-editor\n"));
  fs::create_directories(system_ / "applications");
  // The vendor folder is linked in under the name vendor, so its entries get desktop ids with a
  // vendor- prefix.
  fs::create_directory_symlink(vendor, system_ / "applications/vendor");
  // Loops: a folder linked to its parent, and the applications folder linked into itself.
  fs::create_directory_symlink("..", vendor / "tools/up");
  fs::create_directory_symlink(".", system_ / "applications/self");
  // A dangling link is skipped.
  fs::create_directory_symlink(dir_ / "nowhere", system_ / "applications/gone");

  auto apps = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(apps) << apps.error();
  // Though the desktop id is vendor-viewer, the name is the linked file's own stem.
  EXPECT_THAT(*apps, UnorderedElementsAre(InstalledApplicationInfo{"viewer", (bin_ / "pelto-viewer").string()},
                                          InstalledApplicationInfo{"editor", (bin_ / "pelto-editor").string()}));

  // The linked entries keep their desktop ids ("vendor-viewer.desktop"), which an earlier folder shadows.
  write_file(user_ / "applications/vendor-viewer.desktop", entry("Name=Mine\nExec=pelto-editor\n"));
  apps = DesktopEntryLister({user_, system_}).list_applications();
  ASSERT_TRUE(apps) << apps.error();
  // The user's vendor-viewer.desktop now shadows the linked entry, and the result takes its name
  // from the user's file.
  EXPECT_THAT(*apps, UnorderedElementsAre(InstalledApplicationInfo{"vendor-viewer", (bin_ / "pelto-editor").string()},
                                          InstalledApplicationInfo{"editor", (bin_ / "pelto-editor").string()}));
}

}  // namespace
}  // namespace linux
}  // namespace pelto::services
