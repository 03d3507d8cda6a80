/*
 * Makes private folders and checks that existing ones are the effective user's alone. `make` is
 * the shared step: mkdir, taking an existing directory as success, then chmod to the exact mode.
 * `create_folders` builds on it by creating missing parents and retrying. `use_own_folder` wraps
 * `check_own_folder` with a process-wide set of refused paths, guarded by a mutex, so that a
 * refusal is logged once rather than every time the folder is looked at.
 */
#include "base/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/logging.h"

namespace pelto {

namespace fs = std::filesystem;

namespace {

std::string os_error(int error) { return std::system_category().message(error); }

// 0, or the errno of mkdir or of setting the mode.
int make(const fs::path& folder, mode_t mode) {
  if (mkdir(folder.c_str(), mode) != 0) {
    const int error = errno;
    struct stat existing {};
    // EEXIST for a directory (stat follows links) returns before the chmod, so an existing folder
    // keeps its mode; EEXIST for a file of that name is returned as the error.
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
  // Only ENOENT means a missing parent. Recursion stops at a path with no relative part, such as
  // "/". Example: for "/a/b/c" with /a missing, c fails, /a/b fails, /a is made, then /a/b, then c
  // is tried again.
  if (error == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path(), mode); !parent) return parent;
    error = make(folder, mode);
  }
  if (error != 0) return fail(os_error(error));
  return {};
}

std::string describe_user(uid_t uid) {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then. A buffer that is too
  // small makes getpwuid_r fail, and only the uid form is given.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const std::string number = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return number;
  }
  return std::string(found->pw_name) + " (" + number + ")";
}

Result<void> check_own_folder(const fs::path& folder) {
  struct stat seen {};
  // A failed stat or a non-directory passes, so a missing folder can still be created by the
  // caller.
  if (stat(folder.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return {};
  const std::string named = "The folder " + quote_path(folder.native());
  if (seen.st_uid != geteuid()) {
    return fail(named + " belongs to " + describe_user(seen.st_uid) + ", not to " + describe_user(geteuid()) +
                "; it is not used.");
  }
  if ((seen.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("{} of {} can be written by group or others (mode {:04o}); it is not used.", named,
                            describe_user(seen.st_uid), seen.st_mode & 07777));
  }
  return {};
}

Result<void> use_own_folder(const fs::path& folder, std::string_view target) {
  static std::mutex mutex;
  static std::set<std::string> refused;
  auto checked = check_own_folder(folder);
  bool first = false;
  {
    const std::lock_guard lock(mutex);
    if (checked) {
      refused.erase(folder.native());
    } else {
      // insert is true only when the path was not already refused, so repeated failures log once;
      // a pass erases the path, so a later failure logs again. The log call comes after the lock
      // is released.
      first = refused.insert(folder.native()).second;
    }
  }
  if (first) log::error(target, "{}", checked.error());
  return checked;
}

}  // namespace pelto
