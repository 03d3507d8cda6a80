#pragma once

#include <memory>

#include "services/platform.h"

namespace pelto::services::linux {

// The Linux readers of the platform interfaces, reading the machine's own files.
std::shared_ptr<const UserFactsReader> make_user_facts_reader();
std::shared_ptr<const PlatformIdentifierReader> make_platform_identifier_reader();
std::shared_ptr<const UserDirectory> make_user_directory();

}  // namespace pelto::services::linux
