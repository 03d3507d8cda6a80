#include "base/agent_version.h"

namespace pelto {

// Given by the build to this file alone, so that a new version compiles only it.
const char* const AGENT_VERSION = CORVANE_VERSION;

}  // namespace pelto
