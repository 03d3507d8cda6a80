#pragma once

#include "base/result.h"

namespace pelto {

// Raises the process's soft limit of open descriptors to its hard limit, so that a burst of connections
// to the extension bridge does not run the whole agent out of them. The error is the operating system's.
[[nodiscard]] Result<void> raise_descriptor_limit();

}  // namespace pelto
