#pragma once

#include <chrono>

namespace pelto {

// The agent's first step, before it opens anything: the standard descriptors 0, 1 and 2 exist (on /dev/null
// where they were closed), so that no file of the agent's takes their place, and writing to a pipe that
// nobody reads fails that write instead of ending the process.
void prepare_process();

// While it lives, the kernel may end the timed waits of this thread, and of the threads it starts meanwhile
// for as long as they run, up to `slack` late, so that one wakeup can serve several of them.
class TimerSlack {
 public:
  explicit TimerSlack(std::chrono::nanoseconds slack);
  ~TimerSlack();
  TimerSlack(const TimerSlack&) = delete;
  TimerSlack& operator=(const TimerSlack&) = delete;
};

// Ends the process with the status once both log channels are written out. No static destructor or exit
// handler runs: the detached tasks may still be using what they would tear down.
[[noreturn]] void end_process(int status);
// The same, ending it by that signal's default action, as an agent without a handler for it would end.
[[noreturn]] void end_process_by_signal(int number);

}  // namespace pelto
