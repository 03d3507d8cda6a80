/*
 * Lifts the process's soft open-descriptor limit to its hard limit, failing with the operating
 * system's text when reading or setting it fails.
 */
#include "base/resource_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace pelto {

Result<void> raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::system_category().message(errno));
  // Already at the hard limit, so there is nothing to set.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::system_category().message(errno));
  return {};
}

}  // namespace pelto
