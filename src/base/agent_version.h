#pragma once

namespace pelto {

// The agent's version: the project version in CMakeLists.txt, which its package carries too.
extern const char* const AGENT_VERSION;

}  // namespace pelto
