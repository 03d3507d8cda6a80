#pragma once

#include <map>
#include <string>

#include "base/paths.h"

namespace pelto::testing {

// The locations that an agent started with this whole environment uses: its home and base-directory
// variables stand in for the test's own while they are computed.
Paths paths_seen_with(const std::map<std::string, std::string>& environment);

}  // namespace pelto::testing
