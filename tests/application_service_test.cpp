/*
 * Checks ApplicationService: that lister results are mapped in order with a time stamp, that a
 * failed or empty lister is handled, that desktop entries are read from the XDG data folders, and
 * the debug text of an application.
 */
#include "services/application_service.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "fakes/inventory_readers.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelto::services {
namespace {

using application_service::Application;
using testing::FakeApplicationsLister;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A nullopt list makes the fake lister report failure, as the test without a list expects.
ApplicationService service_listing(std::optional<std::vector<InstalledApplicationInfo>> applications) {
  auto lister = std::make_unique<FakeApplicationsLister>();
  lister->applications = std::move(applications);
  return ApplicationService(std::move(lister));
}

TEST(ApplicationService, MapsEveryApplicationInListerOrder) {
  std::vector<InstalledApplicationInfo> listed;
  for (int i = 0; i < 300; ++i) listed.push_back({"app" + std::to_string(i), "/usr/bin/app" + std::to_string(i)});
  // One entry without a path checks that a missing path stays missing in the result.
  listed[7].path.reset();
  // Times read before and after the call bound each stamp, since get_apps stamps each application
  // while it runs.
  const auto before = unix_seconds_now();
  const auto apps = service_listing(listed).get_apps();
  const auto after = unix_seconds_now();
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 300u);
  for (std::size_t i = 0; i < apps->size(); ++i) {
    const auto& app = (*apps)[i];
    EXPECT_EQ(app.name, listed[i].name);
    EXPECT_EQ(app.path, listed[i].path ? std::optional<std::filesystem::path>(*listed[i].path) : std::nullopt);
    EXPECT_GE(app.timestamp, before);
    EXPECT_LE(app.timestamp, after);
  }
  EXPECT_EQ((*apps)[7].path, std::nullopt);
}

TEST(ApplicationService, FailedListerGivesNoListAndNoLogLine) {
  LogCapture log(logging::Level::Trace);
  // Even at Trace level, a failed lister must leave no log record.
  EXPECT_EQ(service_listing(std::nullopt).get_apps(), std::nullopt);
  EXPECT_TRUE(log.records().empty());
}

TEST(ApplicationService, NoApplicationGivesAnEmptyList) {
  const auto apps = service_listing(std::vector<InstalledApplicationInfo>{}).get_apps();
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
}

TEST(ApplicationService, ListsTheDesktopEntriesOfTheDataFolders) {
  TempDir data;
  write_file(data / "applications/tool.desktop",
             "[Desktop Entry]\nType=Application\nName=Tool\nExec=sh -c true\n");
  // A file that is not a desktop entry must be skipped without failing the whole list.
  write_file(data / "applications/broken.desktop", "not a desktop entry\n");
  ScopedEnv data_home("XDG_DATA_HOME", data.path());
  // XDG_DATA_DIRS points at a folder that does not exist, so only the temporary data home is read.
  ScopedEnv data_dirs("XDG_DATA_DIRS", data / "none");
  const auto apps = ApplicationService().get_apps();
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  // The expected name is lower-case "tool", like the file's stem, although the entry's Name key
  // says "Tool".
  EXPECT_EQ((*apps)[0].name, "tool");
  ASSERT_TRUE((*apps)[0].path);
  // The path is checked only by its file name: the first word of Exec, resolved to some folder.
  EXPECT_EQ((*apps)[0].path->filename(), "sh");
}

TEST(ApplicationDebugText, PathInDebugFormOrNone) {
  EXPECT_EQ((Application{1700000000, "Visual Studio Code", "/usr/share/code/code"}).debug_text(),
            "Application { timestamp: 1700000000, name: \"Visual Studio Code\", path: Some(\"/usr/share/code/code\") }");
  EXPECT_EQ((Application{-1, "it's", std::nullopt}).debug_text(),
            "Application { timestamp: -1, name: \"it's\", path: None }");
  // A single quote is escaped with a backslash inside the path's debug form but not inside the
  // name.
  EXPECT_EQ((Application{0, "x", "/opt/it's"}).debug_text(),
            "Application { timestamp: 0, name: \"x\", path: Some(\"/opt/it\\'s\") }");
}

}  // namespace
}  // namespace pelto::services
