#include <stdlib.h>

namespace {

// CMake 3.25 hands only the first ENVIRONMENT entry to discovered tests, so the test processes set these
// themselves; a value given from outside wins.
const bool ENVIRONMENT_SET = [] {
  setenv("GRPC_VERBOSITY", "NONE", 0);
  setenv("NO_AT_BRIDGE", "1", 0);
  return true;
}();

}  // namespace

// c-ares, which gRPC resolves host names with, keeps a few small blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
