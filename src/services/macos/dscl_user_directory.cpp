/*
 * Runs `dscl . -list /Users GeneratedUID` and returns its standard output, failing only when
 * run_process does.
 */
#include "services/macos/dscl_user_directory.h"

#include "child_process.h"

namespace pelto::services::macos {

Result<std::string> DsclUserDirectory::list_generated_uids() const {
  auto out = run_process({"dscl", ".", "-list", "/Users", "GeneratedUID"});
  if (!out) return fail(out.error());
  return std::move(out->standard_output);
}

}  // namespace pelto::services::macos
