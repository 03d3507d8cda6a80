/*
 * Makes and removes uniquely named test folders and finds a private base folder whose whole chain
 * of parents only the user or root can change. It also provides whole-file and socket-file
 * helpers. private_base computes its folder once, in a function-local static. If that computation
 * throws, the static stays uninitialized and the next call tries again.
 */
#include "support/temp_dir.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pelto::testing {

// temp_directory_path throws when no temporary folder can be found.
TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  // mkdtemp fills in the XXXXXX inside the string's own buffer, and path_ is set only once it has
  // succeeded.
  std::string pattern = (base / "pelto-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base.string());
  path_ = pattern;
}

namespace {

// Whether only the user and root can change the folder and every folder above it.
bool only_user_or_root_can_change(const std::filesystem::path& folder) {
  std::error_code ec;
  // Resolving symlinks first means the checks look at the real folders. A missing folder gives
  // false.
  const auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  // Walks from the folder up to the root. For /a/b it checks /a/b, then /a, then /. Each must
  // belong to the effective user or root and have no group or other write bit.
  for (auto at = resolved;; at = at.parent_path()) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return false;
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (at == at.root_path()) return true;
  }
}

}  // namespace

const std::filesystem::path& private_base() {
  static const std::filesystem::path base = [] {
    // The build folder is tried first, then the account's cache folder.
    std::vector<std::filesystem::path> candidates = {std::filesystem::path(PELTO_BINARY_DIR) / "private-tests"};
    // The account's own home: a desktop test's HOME is a temporary folder.
    if (const passwd* account = getpwuid(geteuid()); account != nullptr && account->pw_dir != nullptr &&
                                                       account->pw_dir[0] == '/') {
      candidates.push_back(std::filesystem::path(account->pw_dir) / ".cache" / "pelto-private-tests");
    }
    for (const auto& candidate : candidates) {
      std::error_code ec;
      std::filesystem::create_directories(candidate, ec);
      // chmod 0700 applies even to a folder that already existed. A candidate that cannot be made
      // private is skipped.
      if (ec || chmod(candidate.c_str(), 0700) != 0) continue;
      if (only_user_or_root_can_change(candidate)) return candidate;
    }
    throw std::runtime_error("no folder that only the user and root can change");
  }();
  return base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  // trunc replaces any earlier content, and binary keeps the bytes exactly as given.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void make_socket_file(const std::filesystem::path& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = file.native();
  // sun_path needs room for the terminating NUL, which memcpy copies with the name.
  if (name.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + name);
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // bind has created the socket file, and closing the descriptor leaves that file in place.
  if (fd >= 0) close(fd);
  if (!bound) throw std::runtime_error("cannot bind a socket at " + name);
}

}  // namespace pelto::testing
