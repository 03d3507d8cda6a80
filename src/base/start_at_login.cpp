#include "base/start_at_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "base/debug_text.h"
#include "base/folders.h"
#include "base/logging.h"

namespace pelto {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "pelto";

// The entry at the path and every folder above it, as named (a link is not followed): each must belong to
// the user or root, and none but a link may be writable by group or others.
Result<void> check_owners_up_to_root(const fs::path& path) {
  for (fs::path at = path.lexically_normal();; at = at.parent_path()) {
    struct stat st {};
    const std::string named = quote_path(at.native());
    if (lstat(at.c_str(), &st) != 0) return fail("Cannot look at " + named + ": " + std::strerror(errno));
    if (st.st_uid != geteuid() && st.st_uid != 0) return fail(named + " belongs to " + describe_user(st.st_uid));
    // A link's own mode says nothing: only the folder that holds it can change it.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fail(fmt::format("{} can be written by group or others (mode {:04o})", named, st.st_mode & 07777));
    }
    if (at == at.root_path() || !at.has_relative_path()) return {};
  }
}

}  // namespace

Result<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

Result<std::string> registrable_executable(const fs::path& executable) {
  std::error_code ec;
  if (!executable.is_absolute() || !fs::exists(executable, ec)) return fail("The executable path is not an existing absolute path.");
  std::string text = executable.string();
  // The registrations are UTF-8 files; a path that is not cannot be named in them.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == 0) {
    return fail("The executable path is not UTF-8.");
  }
  return text;
}

Result<void> check_executable_owners(const fs::path& executable) {
  if (auto as_named = check_owners_up_to_root(executable); !as_named) return as_named;
  std::error_code ec;
  const fs::path resolved = fs::canonical(executable, ec);
  if (ec) return fail("Cannot resolve " + quote_path(executable.native()) + ": " + ec.message());
  if (resolved == executable.lexically_normal()) return {};
  return check_owners_up_to_root(resolved);
}

Result<std::string> executable_to_register(const fs::path& executable) {
  auto text = registrable_executable(executable);
  if (!text) return text;
  if (auto owners = check_executable_owners(executable); !owners) {
    log::warn(TARGET, "Not registering the executable to start at login: {}.", owners.error());
    return fail(owners.error());
  }
  return text;
}

bool log_autostart_attempt(const Result<fs::path>& executable) {
  if (!executable) {
    log::error(TARGET, "Failed to get current executable path: {}", executable.error());
    return false;
  }
  // Taken as text: an apostrophe stands as it is, unlike in the debug form of a path.
  log::info(TARGET, "Installing auto start for app {}", quote_text(executable->string()));
  return true;
}

}  // namespace pelto
