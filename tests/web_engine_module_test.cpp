#include "shell/web_engine_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelto::shell {
namespace {

namespace fs = std::filesystem;

TEST(WebEngineModule, IsLookedForBesideTheExecutableThenInTheModuleFolderOfItsTree) {
  const std::string module_dir = PELTO_MODULE_DIR;  // relative to the prefix: lib/x86_64-linux-gnu/corvane-agent
  const struct {
    const char* executable;
    std::vector<fs::path> paths;
  } cases[] = {
      {"/usr/bin/corvane-agent", {"/usr/bin/corvane-webview.so", "/usr/" + module_dir + "/corvane-webview.so"}},
      // A package unpacked into a folder, or installed under another prefix.
      {"/tmp/tree/usr/bin/corvane-agent",
       {"/tmp/tree/usr/bin/corvane-webview.so", "/tmp/tree/usr/" + module_dir + "/corvane-webview.so"}},
      {"/work/build/corvane-agent-test", {"/work/build/corvane-webview.so", "/work/" + module_dir + "/corvane-webview.so"}},
  };
  for (const auto& c : cases) EXPECT_EQ(web_engine_module_paths(c.executable), c.paths) << c.executable;
}

TEST(WebEngineModule, LoadsTheFirstThatIsThereAndRefusesWhatIsNoModuleOfThisInterface) {
  const testing::TempDir folder;
  const fs::path missing = folder / "missing.so";
  const fs::path text = folder / "text.so";
  testing::write_file(text, std::string(4096, 'x'));
  const std::string one_more = std::to_string(WEB_ENGINE_INTERFACE + 1);
  const struct {
    std::vector<fs::path> paths;
    std::string error;  // empty: loaded
  } cases[] = {
      {{missing, PELTO_WEB_ENGINE_MODULE_FILE}, ""},
      {{PELTO_WEB_ENGINE_MODULE_FILE, PELTO_STALE_WEB_ENGINE}, ""},
      {{missing, folder / "other.so"},
       "no web view module: none of \"" + missing.string() + "\", \"" + (folder / "other.so").string() + "\" exists"},
      // The first that exists is the one: a stale module is not passed over for a good one.
      {{PELTO_STALE_WEB_ENGINE, PELTO_WEB_ENGINE_MODULE_FILE},
       "\"" PELTO_STALE_WEB_ENGINE "\" is a web view module of interface " + one_more +
           ", and this agent needs interface " + std::to_string(WEB_ENGINE_INTERFACE)},
      {{PELTO_NOT_A_WEB_ENGINE}, "\"" PELTO_NOT_A_WEB_ENGINE "\" is no web view module"},
      {{text}, "cannot load the web view module: " + text.string() + ": invalid ELF header"},
  };
  for (const auto& c : cases) {
    const auto loaded = load_web_engine_module(c.paths);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded && *loaded != nullptr) << c.paths.front() << ": " << (loaded ? "" : loaded.error());
    } else {
      ASSERT_FALSE(loaded) << c.paths.front();
      EXPECT_EQ(loaded.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelto::shell
