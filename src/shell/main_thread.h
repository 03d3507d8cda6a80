#pragma once

#include <functional>

namespace pelto::shell {

// Runs the task on the GTK main loop (the default main context), from any thread; it runs once the loop
// is running.
void post_to_main_thread(std::function<void()> task);

}  // namespace pelto::shell
