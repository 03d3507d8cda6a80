#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace pelto::testing {

// The WebKit children of a process that still run, by name (cut to 15 characters, as the kernel keeps them),
// sorted: {"WebKitNetworkPr", "WebKitWebProces"} while a page is loaded.
std::vector<std::string> web_processes(pid_t parent);

// Whether the process has a file mapped whose path holds `path_part` ("/libwebkit2gtk-4.1.so").
bool maps_file(pid_t pid, std::string_view path_part);

}  // namespace pelto::testing
