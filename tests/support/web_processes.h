#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelto::testing {

// The WebKit children of a process that still run, by name (cut to 15 characters, as the kernel keeps them),
// sorted: {"WebKitNetworkPr", "WebKitWebProces"} while a page is loaded.
std::vector<std::string> web_processes(pid_t parent);

}  // namespace pelto::testing
