#pragma once

#include <string>
#include <string_view>

namespace pelto::shell {

// The page's address for an embedded path: the page's own scheme (PAGE_SCHEME) and a fixed host.
std::string page_url(std::string_view page);

}  // namespace pelto::shell
