#pragma once

#include <functional>

namespace pelto::shell {

// Runs the task on the GTK main loop (the default main context), from any thread: at once when called in one
// of the loop's turns, else in its next turn.
void post_to_main_thread(std::function<void()> task);

}  // namespace pelto::shell
