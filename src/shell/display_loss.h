#pragma once

#include <functional>

namespace pelto::shell {

// Calls `lost` on the thread that finds it, the main thread, when the shell's connection to its X display
// breaks, in place of GDK's own end of the process without a word. `lost` is not to return; when it does,
// the process ends with status 1, as GDK's end would. Call it once the shell is built.
void on_display_lost(std::function<void()> lost);

}  // namespace pelto::shell
