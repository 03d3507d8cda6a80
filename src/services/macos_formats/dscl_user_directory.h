#pragma once

#include "base/result.h"
#include "services/platform.h"

namespace pelto::services::macos {

// The macOS user directory: the output of `dscl . -list /Users GeneratedUID`, whatever its exit status, and
// that of `whoami` without its line feeds.
class DsclUserDirectory final : public UserDirectory {
 public:
  [[nodiscard]] Result<std::string> list_generated_uids() const override;
  [[nodiscard]] Result<std::string> effective_user_name() const override;
};

}  // namespace pelto::services::macos
