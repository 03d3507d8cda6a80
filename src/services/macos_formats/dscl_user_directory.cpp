/*
 * Answers the user-directory questions by running dscl and whoami and returning their standard
 * output, failing only when run_process does. effective_user_name makes the name UTF-8 and strips
 * line feeds.
 */
#include "services/macos_formats/dscl_user_directory.h"

#include "base/child_process.h"
#include "base/utf8.h"

namespace pelto::services::macos {

Result<std::string> DsclUserDirectory::list_generated_uids() const {
  auto out = run_process({"dscl", ".", "-list", "/Users", "GeneratedUID"});
  if (!out) return fail(out.error());
  return std::move(out->standard_output);
}

Result<std::string> DsclUserDirectory::effective_user_name() const {
  auto out = run_process({"whoami"});
  if (!out) return fail(out.error());
  // The output is made UTF-8 first; then every line feed is removed, not only a trailing one.
  std::string name = make_utf8(out->standard_output);
  std::erase(name, '\n');
  return name;
}

}  // namespace pelto::services::macos
