#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace pelto {

struct ProcessOutput {
  int exit_status = -1;  // the exit code, or -1 when the child was ended by a signal
  std::string standard_output;
};

// Runs a program found on the search path with the given arguments (argv[0] is the program), without a
// shell, waits for it and captures its standard output; its error output is discarded. Fails only when
// the program cannot be started.
[[nodiscard]] Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

}  // namespace pelto
