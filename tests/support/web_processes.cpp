/*
 * Reads procfs to list the WebKit children of a process that have not ended, and to tell whether a
 * process maps some file. Entries or lines it cannot read or parse are passed over, not reported.
 */
#include "support/web_processes.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pelto::testing {

std::vector<std::string> web_processes(pid_t parent) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The name lies between the first '(' and the last ')', so a ')' inside the name cannot cut it
    // short; the state letter and the parent id follow the last ')', as in "(WebKitWebProces) S
    // 4242".
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int parent_pid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent_pid) != 2) continue;
    // 'Z' marks a zombie, a child that has exited but not yet been reaped, so it is left out.
    if (parent_pid == parent && state != 'Z' && name.starts_with("WebKit")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool maps_file(pid_t pid, std::string_view path_part) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path_part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pelto::testing
