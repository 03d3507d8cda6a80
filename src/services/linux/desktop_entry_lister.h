#pragma once

#include <filesystem>
#include <vector>

#include "result.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The application entries of the "applications" folders of the given data folders, earlier folders
// first; an entry is shadowed by one with the same desktop id in an earlier folder. Name = the entry's
// file name without ".desktop", path = its executable resolved on the search path. Entries GIO does not
// load, hidden ones and those whose name or path is not UTF-8 are left out. Fails only when no
// "applications" folder can be read.
[[nodiscard]] Result<std::vector<InstalledApplicationInfo>> list_desktop_entries(
    const std::vector<std::filesystem::path>& data_folders);

// The data folders of the XDG base directories: the user's data folder, then the system's, from
// XDG_DATA_HOME and XDG_DATA_DIRS as they are now.
std::vector<std::filesystem::path> xdg_data_folders();

// Installed applications from the desktop entries of the data folders.
class DesktopEntryLister : public InstalledApplicationsLister {
 public:
  DesktopEntryLister();
  explicit DesktopEntryLister(std::vector<std::filesystem::path> data_folders);
  [[nodiscard]] Result<std::vector<InstalledApplicationInfo>> list_applications() override;

 private:
  std::vector<std::filesystem::path> data_folders_;
};

}  // namespace pelto::services::linux
