/*
 * Replaces PATH with a temporary folder for the object's life and fills it with shell scripts.
 * Each script records its arguments and prints fixed output.
 */
#include "support/stand_in_programs.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

namespace pelto::testing {

namespace fs = std::filesystem;

StandInPrograms::StandInPrograms() {
  if (const char* path = getenv("PATH")) old_path_ = path;
  setenv("PATH", dir_.path().c_str(), 1);
}

StandInPrograms::~StandInPrograms() {
  // Restores the old PATH, or removes it when there was none.
  if (old_path_) {
    setenv("PATH", old_path_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

void StandInPrograms::add(const std::string& name, const std::string& output) {
  const auto base = dir_ / name;
  write_file(base.string() + ".out", output);
  // Each run rewrites the .args file with one argument per line, so it holds only the last run.
  // The output has its own file so it is printed byte for byte.
  write_file(base, "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + base.string() + ".args'\n"
                   "exec /bin/cat '" + base.string() + ".out'\n");
  fs::permissions(base, fs::perms::owner_all);
}

std::optional<std::vector<std::string>> StandInPrograms::arguments(const std::string& name) const {
  const auto file = fs::path(dir_ / name).string() + ".args";
  if (!fs::exists(file)) return std::nullopt;
  std::vector<std::string> args;
  std::istringstream lines(read_file(file));
  // A run without arguments leaves an empty file, which gives an empty vector rather than nothing.
  // An argument holding a line feed comes back as several entries.
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  return args;
}

}  // namespace pelto::testing
