#include "services/linux/platform_factory.h"

#include "services/linux/machine_id_reader.h"
#include "services/linux/passwd_user_directory.h"
#include "services/linux/user_facts_reader.h"

namespace pelto::services::linux {

std::shared_ptr<const UserFactsReader> make_user_facts_reader() { return std::make_shared<LinuxUserFactsReader>(); }

std::shared_ptr<const PlatformIdentifierReader> make_platform_identifier_reader() {
  return std::make_shared<MachineIdReader>();
}

std::shared_ptr<const UserDirectory> make_user_directory() { return std::make_shared<PasswdUserDirectory>(); }

}  // namespace pelto::services::linux
