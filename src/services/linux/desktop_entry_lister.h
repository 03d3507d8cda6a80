#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "services/platform.h"

namespace pelto::services::linux {

// What an entry's command line starts: the program past a leading `env` with its options and
// assignments, and for `flatpak run` the application's id.
struct ExecTarget {
  std::optional<std::string> program;
  std::optional<std::string> flatpak_app_id;

  bool operator==(const ExecTarget&) const = default;
};

// The target of a command line already split into words.
ExecTarget parse_exec_target(const std::vector<std::string>& argv);

// The application entries of the "applications" folders of the given data folders (folders linked
// into them included), earlier folders first; an entry is shadowed by one with the same desktop id in
// an earlier folder. Name = the entry's file name without ".desktop", path = its program resolved on
// the search path, or for a Flatpak application its launcher under the first of the Flatpak
// installations that exports one. Entries GIO does not load, hidden ones and those whose name or path
// is not UTF-8 are left out. Fails only when no "applications" folder can be read.
[[nodiscard]] Result<std::vector<InstalledApplicationInfo>> list_desktop_entries(
    const std::vector<std::filesystem::path>& data_folders,
    const std::vector<std::filesystem::path>& flatpak_installations = {});

// The data folders of the XDG base directories: the user's data folder, then the system's, from
// XDG_DATA_HOME and XDG_DATA_DIRS as they are now.
std::vector<std::filesystem::path> xdg_data_folders();

// The user's Flatpak installation (in the user's data folder), then the system's.
std::vector<std::filesystem::path> flatpak_installations(const std::vector<std::filesystem::path>& data_folders);

// Installed applications from the desktop entries of the data folders.
class DesktopEntryLister : public InstalledApplicationsLister {
 public:
  DesktopEntryLister();
  DesktopEntryLister(std::vector<std::filesystem::path> data_folders,
                     std::vector<std::filesystem::path> flatpak_installations = {});
  [[nodiscard]] Result<std::vector<InstalledApplicationInfo>> list_applications() override;

 private:
  std::vector<std::filesystem::path> data_folders_;
  std::vector<std::filesystem::path> flatpak_installations_;
};

}  // namespace pelto::services::linux
