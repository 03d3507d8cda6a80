#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/platform.h"

namespace pelto::services {

namespace application_service {

// One installed application, as one listing saw it.
struct Application {
  std::int64_t timestamp = 0;  // Unix seconds when the record was made
  std::string name;
  std::optional<std::filesystem::path> path;  // the executable; absent when the application names none

  bool operator==(const Application&) const = default;
  std::string debug_text() const;
};

}  // namespace application_service

// Lists the installed applications; keeps nothing between listings.
class ApplicationService {
 public:
  // With the Linux lister of the desktop entries.
  ApplicationService();
  explicit ApplicationService(std::unique_ptr<InstalledApplicationsLister> lister);

  // One record per application in the lister's order; absent when the lister fails. Blocks while the
  // lister runs.
  std::optional<std::vector<application_service::Application>> get_apps();

 private:
  std::unique_ptr<InstalledApplicationsLister> lister_;
};

}  // namespace pelto::services
