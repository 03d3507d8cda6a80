/*
 * Finds or creates the agent's log file for ConfigurationService. get_log_file_path requires a
 * home folder and a log folder that passes check_own_folder, returns the file as it is when it can
 * be opened for reading, and otherwise creates the folders and an empty file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/folders.h"
#include "base/logging.h"
#include "services/configuration_service.h"
#include "base/file_io.h"

namespace pelto::services {

namespace fs = std::filesystem;

Result<void> ConfigurationService::check_log_folder() const { return check_own_folder(paths_.log_folder()); }

Result<fs::path> ConfigurationService::get_log_file_path() const {
  if (paths_.home.empty()) return fail(NO_HOME_FOLDER);
  if (auto own = check_log_folder(); !own) return fail(own.error());
  const fs::path folder = paths_.log_folder();
  const fs::path file = paths_.log_file();

  // An existing file that opens is returned without being created or changed.
  if (open_for_reading(file)) return file;
  if (auto created = create_folders(folder); !created) return fail("Failed to create log directory: " + created.error());
  // O_EXCL fails when the file appeared after the check above; the descriptor is closed at once,
  // since the file only needs to exist.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, logging::LOG_FILE_MODE);
  if (fd < 0) return fail(std::string("Cannot create agent log file.: ") + std::strerror(errno));
  close(fd);
  return file;
}

}  // namespace pelto::services
