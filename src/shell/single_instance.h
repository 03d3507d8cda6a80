#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelto::shell {

// One running copy per user and machine. The lock is an flock on a file, which the kernel drops when its
// holder ends however it ends, so a crashed copy never blocks the next start. The running copy owns a name of
// its own on the session bus, where a later start hands over its arguments and working folder.
enum class InstanceRole { First, Second };

struct InstanceClaim {
  InstanceRole role = InstanceRole::First;
  pid_t holder = 0;  // for Second: the running copy's process, when it wrote it
};

// The lock file: in $XDG_RUNTIME_DIR (per user and machine) when it is set to an absolute folder, in a folder
// named for the identifier; else in the fallback folder.
std::filesystem::path instance_lock_file(const std::string& identifier, const std::filesystem::path& fallback_folder);

// Takes the lock, making the file and its folder (0700) when missing; fails in a folder that another user
// could change. First: this process holds it until it
// ends, and owns `identifier` on the session bus from now on, when there is one. Second: another process holds it.
[[nodiscard]] Result<InstanceClaim> claim_single_instance(const std::filesystem::path& lock_file,
                                                          const std::string& identifier);

// From a later start: waits up to `timeout` for the running copy to own its name on the session bus, then
// hands it the arguments and the folder.
[[nodiscard]] Result<void> hand_over_to_running(const std::string& identifier, const std::vector<std::string>& arguments,
                                                const std::string& folder, std::chrono::milliseconds timeout);

// In the running copy: the handler gets every later start, on the main thread. Starts that came before a handler
// was set wait for one; an empty handler stops the delivery.
using LaterStartHandler = std::function<void(std::vector<std::string> arguments, std::string folder)>;
void on_later_start(LaterStartHandler handler);

}  // namespace pelto::shell
