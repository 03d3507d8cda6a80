#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelto::testing {

// A search path made of one temporary folder of stand-in programs, for the life of the object; the
// programs found before are out of reach meanwhile.
class StandInPrograms {
 public:
  StandInPrograms();
  ~StandInPrograms();
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  // A program `name` that prints `output` exactly and records its arguments.
  void add(const std::string& name, const std::string& output);
  // The arguments of the last run of `name`, or nothing when it has not run.
  std::optional<std::vector<std::string>> arguments(const std::string& name) const;

 private:
  TempDir dir_;
  std::optional<std::string> old_path_;
};

}  // namespace pelto::testing
