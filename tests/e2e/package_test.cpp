/*
 * Checks the built Debian package end to end: its file list with modes and owners, its Depends
 * field, the libraries its two binaries need, the shipped GNOME Shell extension and desktop entry,
 * a lintian run, and two agents started from an unpacked copy. package_file finds the .deb in the
 * package folder and output_of runs a tool and returns its standard output, so every test needs
 * scripts/package to have run first. The last two tests unpack the package into a temporary tree
 * and start its agent in the test desktop session with a fresh home. They then reach the agent
 * over the fixed socket or through the tray watcher.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gio/gio.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "extension.grpc.pb.h"
#include "services/linux/gnome_shell_extension.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/main_loop.h"
#include "support/polling.h"
#include "support/stand_in_watcher.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"

namespace pelto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The package that scripts/package made.
fs::path package_file() {
  // The first entry ending in .deb wins, in the order the directory iteration yields, which the
  // filesystem decides.
  for (const auto& entry : fs::directory_iterator(PELTO_PACKAGE_DIR)) {
    if (entry.path().extension() == ".deb") return entry.path();
  }
  // Throwing ends the calling test at once instead of leaving a failed expectation behind, since
  // none of its checks mean anything without a package.
  throw std::runtime_error("no package in " PELTO_PACKAGE_DIR ": run scripts/package first");
}

// A process that cannot be started throws. One that runs but exits nonzero only fails the
// expectation, and its output is still returned so that later checks can print it.
std::string output_of(const std::vector<std::string>& command) {
  const auto run = run_process(command);
  if (!run) throw std::runtime_error(command[0] + ": " + run.error());
  EXPECT_EQ(run->exit_status, 0) << command[0] << "\n" << run->standard_output;
  return run->standard_output;
}

TEST(Package, InstallsTheAgentTheLinuxWayWithTheDependenciesOfItsBinary) {
  const auto deb = package_file();
  // Each file, with its mode and owner, as dpkg installs it.
  std::map<std::string, std::string> files;
  std::istringstream listing(output_of({"dpkg-deb", "--contents", deb.string()}));
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    // Each line reads as mode, owner/group, size, date, time and path, so the sixth field is the
    // path. Only a mode starting with '-' marks a regular file, so directories and links stay out
    // of the comparison.
    fields >> mode >> owner >> size >> date >> time >> path;
    if (mode.starts_with("-")) files[path] = mode + " " + owner;
  }
  const std::string extension = "./usr/share/gnome-shell/extensions/front-window@corvane.io/";
  // The map must match exactly, so a file added to the package or dropped from it fails here, as
  // well as a changed mode or owner.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"./usr/bin/corvane-agent", "-rwxr-xr-x root/root"},
                       {"./usr/" PELTO_MODULE_DIR "/corvane-webview.so", "-rw-r--r-- root/root"},
                       {"./usr/share/applications/io.corvane.agent.desktop", "-rw-r--r-- root/root"},
                       {"./usr/share/doc/corvane-agent/changelog.gz", "-rw-r--r-- root/root"},
                       {"./usr/share/doc/corvane-agent/copyright", "-rw-r--r-- root/root"},
                       {extension + "extension.js", "-rw-r--r-- root/root"},
                       {extension + "metadata.json", "-rw-r--r-- root/root"},
                       {"./usr/share/icons/hicolor/scalable/apps/io.corvane.agent.svg", "-rw-r--r-- root/root"},
                       {"./usr/share/icons/hicolor/scalable/status/corvane-tray-symbolic.svg", "-rw-r--r-- root/root"},
                   }));

  // Every dependency is a shared library of the binaries, as dpkg-shlibdeps found it.
  const auto depends = output_of({"dpkg-deb", "--field", deb.string(), "Depends"});
  std::set<std::string> packages;
  std::istringstream entries(depends);
  // Depends is a comma-separated list such as "libc6 (>= x), libgtk-3-0 (>= y)". Only the first
  // word of each entry is kept, so version constraints are dropped, and of an alternative "a | b"
  // only a is kept.
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::istringstream words(entry);
    std::string name;
    words >> name;
    packages.insert(name);
  }
  for (const auto& name : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libgrpc++1.51"}) {
    EXPECT_TRUE(packages.count(name)) << name << " not in " << depends;
  }
  // Together with the required names above, this fails any dependency whose package name does not
  // start with lib.
  for (const auto& name : packages) EXPECT_TRUE(name.starts_with("lib")) << name << " is no library";

  TempDir tree;
  // The package is unpacked without being installed, so the checks below read the files exactly as
  // they ship.
  output_of({"dpkg-deb", "-x", deb.string(), tree.path().string()});
  // WebKit is the web view module's alone: the agent itself starts without it.
  const auto needed = [&](const char* binary) { return output_of({"readelf", "-d", (tree / binary).string()}); };
  EXPECT_EQ(needed("usr/bin/corvane-agent").find("webkit"), std::string::npos) << needed("usr/bin/corvane-agent");
  EXPECT_NE(needed("usr/" PELTO_MODULE_DIR "/corvane-webview.so").find("[libwebkit2gtk-4.1.so.0]"), std::string::npos);
  // The extension as the agent itself would write it for that Shell, so that the agent leaves it to serve.
  for (const auto& [name, content] : services::linux::gnome_extension_files(PELTO_PACKAGE_SHELL_VERSION)) {
    // Each file that gnome_extension_files gives for the packaged Shell version must equal the
    // shipped one byte for byte.
    EXPECT_EQ(read_file(tree / extension / name), content) << name;
  }
  const auto entry = read_file(tree / "usr/share/applications/io.corvane.agent.desktop");
  // Each key carries a newline on both sides, so it only matches a whole line of the entry and not
  // the start of a longer one.
  for (const auto& line : {"\nName=Corvane\n", "\nExec=corvane-agent\n", "\nIcon=io.corvane.agent\n",
                           "\nStartupWMClass=Corvane\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line << " not in\n" << entry;
  }
}

TEST(Package, LintianFindsNoError) {
  // With --fail-on error lintian exits nonzero only for errors, so warnings pass. The search for
  // "E: " below also checks the printed tags.
  const auto run = run_process({"lintian", "--fail-on", "error", package_file().string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_status, 0) << run->standard_output;
  EXPECT_EQ(run->standard_output.find("E: "), std::string::npos) << run->standard_output;
}

TEST(Package, TheAgentUnpackedFromItAnswersTheExtensionsPing) {
  TempDir tree;
  output_of({"dpkg-deb", "-x", package_file().string(), tree.path().string()});
  TempDir home;
  TempDir output;
  auto environment = DesktopSession::get().environment_for(home.path());
  environment["GRPC_VERBOSITY"] = "NONE";
  AgentProcess agent(tree / "usr/bin/corvane-agent", environment, output.path());

  auto stub = ::io::corvane::extension::ProxyService::NewStub(
      grpc::CreateChannel("unix:/tmp/corvane/proxy", grpc::InsecureChannelCredentials()));
  grpc::Status status;
  poll_until(
      [&] {
        // An agent that has ended stops the polling at once. If it ended before any ping ran,
        // status keeps its default OK and only the running check below fails.
        if (!agent.running()) return true;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        ::io::corvane::extension::PingResponse response;
        status = stub->Ping(&context, {}, &response);
        return status.ok();
      },
      20s, 100ms);
  EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << agent.standard_output() << agent.standard_error();
  EXPECT_TRUE(agent.running());
}

TEST(Package, TheAgentUnpackedFromItShowsItsPageWithTheModuleOfItsTree) {
  TempDir tree;
  output_of({"dpkg-deb", "-x", package_file().string(), tree.path().string()});
  TempDir home;
  TempDir output;
  StandInWatcher watcher(DesktopSession::get().bus_address());
  auto environment = DesktopSession::get().environment_for(home.path());
  environment["GRPC_VERBOSITY"] = "NONE";
  AgentProcess agent(tree / "usr/bin/corvane-agent", environment, output.path());
  const auto log = [&] { return agent.standard_output() + agent.standard_error(); };
  // Start-up counts as over once the watcher sees the tray item register. An agent that has ended
  // also ends the wait, so its log is printed at once and not after 60 s.
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent.running(); }, 60s)) << log();

  // Activate with x and y is the StatusNotifierItem call a tray host makes on a click, and here it
  // is expected to bring up the page.
  watcher.tell_item("Activate", g_variant_new("(ii)", 1000, 24));
  // The page starts in its web processes, from the module in the tree's library folder.
  EXPECT_TRUE(pump_until([&] { return web_processes(agent.pid()).size() == 2; }, 30s)) << log();
  const auto module = (tree / "usr/" PELTO_MODULE_DIR "/corvane-webview.so").string();
  // The module must be mapped from the unpacked tree's path, so a copy installed elsewhere on the
  // machine does not count.
  EXPECT_TRUE(maps_file(agent.pid(), module));
  EXPECT_EQ(log().find("No page can be shown"), std::string::npos) << log();
  EXPECT_TRUE(agent.running()) << log();
}

}  // namespace
}  // namespace pelto::testing
