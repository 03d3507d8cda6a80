/*
 * Tests the Linux readers that find the front window and the GNOME Shell extension that serves it.
 * Sway layout trees from fixture files, the three decimal texts a KWin script reports, and the
 * agent's bus name quoted into that script are each parsed or built. Reported windows then pass a
 * size and process-zero filter, and processes are named from a fake /proc folder. The Shell's
 * version text picks a legacy or a module entry point, and install_gnome_extension writes a user
 * copy only where no fitting system copy exists. Each test builds its input in a temporary folder
 * or from fixtures, so none depends on the running desktop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/linux/front_window.h"
#include "services/linux/gnome_shell_extension.h"
#include "services/linux/kwin_front_window_reader.h"
#include "services/linux/sway_front_window_reader.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;

// Reads one Sway tree fixture from the "sway" folder under PELTO_FIXTURES_DIR.
std::string sway_fixture(const std::string& name) {
  return testing::read_file(fs::path(PELTO_FIXTURES_DIR) / "sway" / name);
}

// One expected result of parse_sway_tree: an empty window means no front window is found, and then
// pid, width and height are not checked.
struct TreeCase {
  const char* fixture;
  std::optional<std::uint64_t> window;
  std::int64_t pid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Each fixture's result is compared for window id, process id and rect size; app_name must stay
// empty because the tree parser does not fill it.
TEST(ParseSwayTree, TheFocusedProcessAndItsFirstWindowThatCountsInFocusOrder) {
  const TreeCase cases[] = {
      {"two-windows.json", 6, 30399, 640, 773},
      // Focus on the workspace stands for the window focused last in it.
      {"workspace-focused.json", 6, 30399, 640, 773},
      {"floating.json", 5, 30363, 75, 273},
      {"empty-workspace.json", std::nullopt},
      // The focused window is 49 wide, the process's next one 49 high, a window of another process lies
      // between them: the process's third window decides, not the one that comes first in the tree.
      {"narrow-front.json", 13, 100, 380, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto front = parse_sway_tree(sway_fixture(c.fixture));
    // Presence is asserted first, so a case that wrongly finds nothing stops before *c.window or
    // front is dereferenced.
    ASSERT_EQ(front.has_value(), c.window.has_value());
    if (!front) continue;
    EXPECT_EQ(front->window_number, *c.window);
    EXPECT_EQ(front->process_id, c.pid);
    EXPECT_EQ(front->width, c.width);
    EXPECT_EQ(front->height, c.height);
    EXPECT_TRUE(front->app_name.empty());
  }
}

TEST(ParseSwayTree, WindowsOnHiddenWorkspacesDoNotCount) {
  auto tree = nlohmann::json::parse(sway_fixture("narrow-front.json"));
  // The node list three levels below the root is edited in place, and parse_sway_tree gets it back
  // as text through dump(), the same entry point the fixtures use.
  auto& windows = tree["nodes"][0]["nodes"][0]["nodes"];
  // Windows 14 and 13; the process's large window left is on the hidden workspace.
  windows.erase(windows.begin(), windows.begin() + 2);
  // Only a window on a hidden workspace is left for the process, and visibility rules it out.
  EXPECT_FALSE(parse_sway_tree(tree.dump()).has_value());
}

TEST(ParseSwayTree, TextThatIsNoTreeGivesNothing) {
  // Each text fails a different check: empty or cut-off JSON, a root that is no object, a type
  // that is a number, a pid given as a string, a negative width, and a nodes member that is an
  // object instead of an array.
  for (const char* text : {"", "{", "[]", "null", R"({"type": 5, "focused": true})",
                           R"({"id": 1, "type": "con", "focused": true, "pid": "12", "visible": true,
                               "rect": {"width": 100, "height": 100}})",
                           R"({"id": 1, "type": "con", "focused": true, "pid": 12, "visible": true,
                               "rect": {"width": -100, "height": 100}})",
                           R"({"id": 1, "type": "root", "focused": false, "nodes": {"id": 2}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_sway_tree(text).has_value());
  }
}

// Each text must be plain unsigned decimal that fits its field; zeros pass here and are only
// refused later by focused_window_front.
TEST(ParseKWinReport, DecimalTextsThatFit) {
  EXPECT_EQ(parse_kwin_report("4242", "640", "480"), (FocusedWindow{4242, 640, 480}));
  EXPECT_EQ(parse_kwin_report("0", "0", "0"), (FocusedWindow{0, 0, 0}));
  // Refused in turn: an empty pid, a trailing letter, a minus sign, a fraction, a height of 2^32,
  // which is one past the 32-bit range, and a leading space.
  for (const auto& [pid, width, height] : {std::tuple{"", "1", "1"}, {"12a", "1", "1"}, {"-3", "1", "1"},
                                           {"1", "1.5", "1"}, {"1", "1", "4294967296"}, {" 1", "1", "1"}}) {
    SCOPED_TRACE(std::string(pid) + " " + width + " " + height);
    EXPECT_FALSE(parse_kwin_report(pid, width, height).has_value());
  }
}

// The script must start with the AGENT declaration, and a name holding quotes and a call comes out
// with its quotes escaped, so it stays inside the string literal.
TEST(KWinScript, NamesTheAgentAsAScriptString) {
  const auto script = kwin_script(":1.42");
  EXPECT_EQ(script.find("var AGENT = \":1.42\";"), 0u) << script;
  // A name that is not one a bus gives still cannot leave its string.
  EXPECT_NE(kwin_script("\"; evil(); \"").find(R"(var AGENT = "\"; evil(); \"";)"), std::string::npos);
}

// The test's own pid and the real /proc are used so the executable link can be read; 50 by 50 is
// the smallest size that passes, 49 in either direction does not, and process 0 never does.
TEST(FocusedWindowFront, ProcessZeroAndWindowsUnder50By50AreNothing) {
  EXPECT_FALSE(focused_window_front({0, 800, 600}, "/proc").has_value());
  EXPECT_FALSE(focused_window_front({getpid(), 49, 600}, "/proc").has_value());
  EXPECT_FALSE(focused_window_front({getpid(), 600, 49}, "/proc").has_value());
  const auto front = focused_window_front({getpid(), 50, 50}, "/proc");
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->process_id, getpid());
  // The path is the target of the exe link, and the name is that path's last component.
  EXPECT_EQ(front->app_path, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(front->app_name, fs::read_symlink("/proc/self/exe").filename().string());
}

// Builds a fake proc folder with one numbered folder per process holding only the chosen files
// among exe, cmdline and comm, then checks the name and path read_process_application derives for
// each.
TEST(ReadProcessApplication, NamesTheExecutableElseTheFirstArgumentElseTheCommElseNothing) {
  testing::TempDir proc;
  const auto process = [&](int pid, const char* exe, const std::string& cmdline, const char* comm) {
    const auto folder = proc / std::to_string(pid);
    fs::create_directories(folder);
    if (exe != nullptr) fs::create_symlink(exe, folder / "exe");
    if (!cmdline.empty()) testing::write_file(folder / "cmdline", cmdline);
    if (comm != nullptr) testing::write_file(folder / "comm", comm);
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL separators cmdline puts between arguments; a plain literal would
  // end at the first one.
  process(10, "/usr/lib/firefox-esr/firefox-esr", "firefox-esr\0"s, "firefox-esr\n");
  // Only an exe link, whose target carries the " (deleted)" marker Linux adds for an unlinked
  // executable; the expected path and name drop it.
  process(11, "/usr/bin/code (deleted)", "", nullptr);
  // Another user's process: its exe link cannot be read, and comm is cut to 15 bytes.
  process(12, nullptr, "/usr/bin/gtk3-widget-factory\0--name\0demo\0"s, "gtk3-widget-fac\n");
  process(13, nullptr, "wish8.6\0/home/u/tool.tcl\0"s, "wish8.6\n");
  process(14, nullptr, "/opt/odd/\0"s, "odd\n");
  process(15, nullptr, "", "kworker/0:1\n");
  process(16, nullptr, "", nullptr);

  struct Row {
    std::int64_t pid;
    std::string name;
    fs::path path;
  };
  // With an exe link both path and name come from it; otherwise the name is the file name of the
  // first argument and the path stays empty, an argument ending in a slash falls through to comm
  // without its newline, and with none of the three files, or no folder at all as for 17, both are
  // empty.
  const Row rows[] = {
      {10, "firefox-esr", "/usr/lib/firefox-esr/firefox-esr"},
      {11, "code", "/usr/bin/code"},
      {12, "gtk3-widget-factory", ""},
      {13, "wish8.6", ""},
      {14, "odd", ""},
      {15, "kworker/0:1", ""},
      {16, "", ""},
      {17, "", ""},
  };
  for (const auto& row : rows) {
    const auto application = read_process_application(proc.path(), row.pid);
    EXPECT_EQ(application.name, row.name) << row.pid;
    EXPECT_EQ(application.path, row.path) << row.pid;
  }
}

// Only the digits before the first dot or the end of the text count, and they must form a positive
// number: zero, a letter right after the digits, a leading dot or sign, and text without digits
// give nothing.
TEST(ParseShellMajorVersion, LeadingNumberBeforeADot) {
  EXPECT_EQ(parse_shell_major_version("43.9"), 43);
  EXPECT_EQ(parse_shell_major_version("46.beta"), 46);
  EXPECT_EQ(parse_shell_major_version("3.38.6"), 3);
  EXPECT_EQ(parse_shell_major_version("45"), 45);
  for (const char* text : {"", "beta", "0.1", "43a", ".43", "-43"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_shell_major_version(text).has_value());
  }
}

// Version 44 gets a script with an init function and no export, 45 a default-exported class
// without imports.gi; both scripts mention GetFrontWindow and carry the same uuid in
// metadata.json.
TEST(GnomeExtension, TheEntryPointFitsTheShellVersion) {
  const auto legacy = gnome_extension_files(44);
  const auto module = gnome_extension_files(45);
  ASSERT_EQ(legacy.size(), 2u);
  ASSERT_EQ(module.size(), 2u);
  EXPECT_NE(legacy.at("extension.js").find("function init()"), std::string::npos);
  EXPECT_EQ(legacy.at("extension.js").find("export default"), std::string::npos);
  EXPECT_NE(module.at("extension.js").find("export default class"), std::string::npos);
  EXPECT_EQ(module.at("extension.js").find("imports.gi"), std::string::npos);
  for (const auto* files : {&legacy, &module}) {
    EXPECT_NE(files->at("extension.js").find("GetFrontWindow"), std::string::npos);
    const auto metadata = nlohmann::json::parse(files->at("metadata.json"));
    EXPECT_EQ(metadata["uuid"], GNOME_EXTENSION_UUID);
  }
  // The module form's metadata must list both "43" and "46" among its Shell versions.
  const auto versions = nlohmann::json::parse(module.at("metadata.json"))["shell-version"];
  EXPECT_NE(std::find(versions.begin(), versions.end(), "43"), versions.end());
  EXPECT_NE(std::find(versions.begin(), versions.end(), "46"), versions.end());
}

TEST(GnomeExtension, InstallWritesEachFileWholeWhereItDiffers) {
  testing::TempDir data;
  // The second folder does not exist, so the copy must go to the first one.
  const std::vector<std::filesystem::path> folders = {data.path(), "/nonexistent/share"};
  const auto folder = data.path() / "gnome-shell/extensions" / GNOME_EXTENSION_UUID;
  {
    // With umask 0 the modes checked below come from the installer itself, not from the process's
    // mask.
    const testing::ScopedUmask umask(0);
    ASSERT_EQ(install_gnome_extension(folders, 43), GnomeExtensionCopy::User);
  }
  // The Shell runs it as the user, so no one else may reach into the folders it made.
  for (auto made = folder; made != data.path(); made = made.parent_path()) {
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;
  }
  EXPECT_EQ(testing::read_file(folder / "extension.js"), gnome_extension_files(43).at("extension.js"));
  EXPECT_EQ(testing::read_file(folder / "metadata.json"), gnome_extension_files(43).at("metadata.json"));
  // Gives 0 when stat fails; an unchanged inode shows a file was not rewritten, a new one that it
  // was replaced by another file.
  const auto inode = [](const std::filesystem::path& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto metadata_inode = inode(folder / "metadata.json");
  const auto script_inode = inode(folder / "extension.js");
  ASSERT_EQ(install_gnome_extension(folders, 43), GnomeExtensionCopy::User);
  EXPECT_EQ(inode(folder / "extension.js"), script_inode) << "a file as it should be is left alone";

  // A Shell upgraded to the module form gets the other entry point, in a new file: what the Shell may be
  // reading (or a kill) never meets a half-written one.
  const int old_script = open((folder / "extension.js").c_str(), O_RDONLY);
  ASSERT_GE(old_script, 0);
  ASSERT_EQ(install_gnome_extension(folders, 46), GnomeExtensionCopy::User);
  EXPECT_EQ(testing::read_file(folder / "extension.js"), gnome_extension_files(46).at("extension.js"));
  EXPECT_NE(inode(folder / "extension.js"), script_inode);
  // metadata.json, whose content is the same for 43 and 46, keeps its inode.
  EXPECT_EQ(inode(folder / "metadata.json"), metadata_inode);
  // The buffer is one byte longer than the old script, so any extra content would show as a length
  // mismatch after pread.
  std::string old_content(gnome_extension_files(43).at("extension.js").size() + 1, '\0');
  old_content.resize(static_cast<std::size_t>(pread(old_script, old_content.data(), old_content.size(), 0)));
  close(old_script);
  EXPECT_EQ(old_content, gnome_extension_files(43).at("extension.js"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"extension.js", "metadata.json"})) << "no temporary file left";
}

// The system folder, third in the search list, holds the files made for packaged_for, or only
// metadata.json when it is 0; a copy counts as installed with metadata alone, but
// install_gnome_extension answers System only when the system copy fits the running Shell, and a
// gnome-shell folder appears in the user folder exactly when a user copy is written.
TEST(GnomeExtension, ASystemCopyAsTheShellNeedsItServesAndNoneIsWrittenInTheHome) {
  struct Case {
    const char* name;
    int packaged_for;  // the Shell version of the system copy's files; 0: a metadata file only
    int shell;
    GnomeExtensionCopy expected;
  };
  const Case cases[] = {
      {"the package's copy for this Shell", 43, 43, GnomeExtensionCopy::System},
      {"a copy of the other generation", 43, 46, GnomeExtensionCopy::User},
      {"a copy without its script", 0, 43, GnomeExtensionCopy::User},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir user;
    testing::TempDir system;
    const auto packaged = system.path() / "gnome-shell/extensions" / GNOME_EXTENSION_UUID;
    // For packaged_for 0 the version 43 files are generated, but only their metadata.json is
    // written.
    for (const auto& [name, content] : gnome_extension_files(c.packaged_for == 0 ? 43 : c.packaged_for)) {
      if (c.packaged_for != 0 || name == "metadata.json") testing::write_file(packaged / name, content);
    }
    const std::vector<std::filesystem::path> folders = {user.path(), "/nonexistent/share", system.path()};
    EXPECT_TRUE(gnome_extension_installed(folders));
    ASSERT_EQ(install_gnome_extension(folders, c.shell), c.expected);
    EXPECT_EQ(std::filesystem::exists(user.path() / "gnome-shell"), c.expected == GnomeExtensionCopy::User);
  }
  // With no folder holding a copy, nothing counts as installed.
  EXPECT_FALSE(gnome_extension_installed({"/nonexistent/share"}));
}

TEST(GnomeExtension, InstallFailsWhereTheFolderCannotBeMade) {
  testing::TempDir data;
  // A plain file where the gnome-shell folder must go makes folder creation fail, and the error
  // says so.
  testing::write_file(data.path() / "gnome-shell", "a file where the folder belongs");
  const auto installed = install_gnome_extension({data.path()}, 43);
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().find("cannot create"), std::string::npos) << installed.error();
}

}  // namespace
}  // namespace pelto::services::linux
