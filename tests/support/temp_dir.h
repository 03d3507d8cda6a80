#pragma once

#include <filesystem>
#include <string>

namespace pelto::testing {

// A fresh folder under the system's temporary folder (or under `base`), removed with everything in it.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A folder that no one but the user and root can change, nor any folder above it, as a start-at-login
// registration wants the folders of its program: the system's temporary folder is open to everyone. Made
// once per process in the build folder, or else in the account's home folder; throws when neither will do.
const std::filesystem::path& private_base();

// Whole-file helpers for tests.
void write_file(const std::filesystem::path& file, const std::string& content);
std::string read_file(const std::filesystem::path& file);
// A Unix-domain socket bound at the path and closed again: a file that nobody can open, root included.
void make_socket_file(const std::filesystem::path& file);

}  // namespace pelto::testing
