#pragma once

#include "result.h"
#include "services/platform.h"

namespace pelto::services::macos {

// The macOS user directory: the output of `dscl . -list /Users GeneratedUID`, whatever its exit status.
class DsclUserDirectory final : public UserDirectory {
 public:
  [[nodiscard]] Result<std::string> list_generated_uids() const override;
};

}  // namespace pelto::services::macos
