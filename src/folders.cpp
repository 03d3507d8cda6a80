#include "folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace pelto {

namespace fs = std::filesystem;

namespace {

std::string os_error(int error) { return std::system_category().message(error); }

// 0, or the errno of mkdir or of setting the mode.
int make(const fs::path& folder, mode_t mode) {
  if (mkdir(folder.c_str(), mode) != 0) {
    const int error = errno;
    struct stat existing {};
    if (error == EEXIST && stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return 0;
    return error;
  }
  // The mask can only have taken bits away, so no one else could reach the folder before this.
  return chmod(folder.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

Result<void> create_folder(const fs::path& folder, mode_t mode) {
  if (const int error = make(folder, mode); error != 0) return fail(os_error(error));
  return {};
}

Result<void> create_folders(const fs::path& folder, mode_t mode) {
  int error = make(folder, mode);
  if (error == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path(), mode); !parent) return parent;
    error = make(folder, mode);
  }
  if (error != 0) return fail(os_error(error));
  return {};
}

}  // namespace pelto
