#include "base/process_lifetime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/logging.h"

namespace pelto {
namespace {

void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the missing one, since the ones below it are open by now.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// A handler that does nothing, not SIG_IGN: an ignored signal stays ignored in every program the agent
// starts, while a handler goes back to the default across exec.
void on_broken_pipe(int) {}

void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

void prepare_process() {
  open_missing_standard_descriptors();
  survive_broken_pipes();
}

TimerSlack::TimerSlack(std::chrono::nanoseconds slack) {
  (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack.count()), 0, 0, 0);
}

// Zero gives the thread back the slack it started with.
TimerSlack::~TimerSlack() { (void)prctl(PR_SET_TIMERSLACK, 0UL, 0, 0, 0); }

void end_process(int status) {
  logging::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void end_process_by_signal(int number) {
  logging::flush();
  std::fflush(nullptr);
  signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(number);
  std::_Exit(128 + number);
}

}  // namespace pelto
