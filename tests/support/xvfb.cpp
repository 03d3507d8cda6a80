/*
 * Starts Xvfb on a display number it picks itself and learns that number through a pipe; stop,
 * which the destructor also runs, sends SIGTERM and reaps the server.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace pelto::testing {

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& options) {
  int fds[2];
  // No close-on-exec here, so the write end passes into Xvfb, which -displayfd names by its
  // number.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string fd_text = std::to_string(fds[1]);
  // -displayfd makes Xvfb choose a free display and write its number to that descriptor; -noreset
  // keeps the server from resetting when its last client leaves.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp",
                                   "-noreset"};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, read sees end of file if Xvfb exits before
  // writing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Reads one byte at a time up to the newline, waiting at most 20 s for each byte; "5\n" gives
  // ":5", and no digits at all is a failure.
  while (poll(&p, 1, 20000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb gave no display");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  // Setting pid_ to -1 after the wait makes a second stop, such as the destructor's after an
  // explicit one, do nothing.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void Xvfb::export_display() const { setenv("DISPLAY", display_.c_str(), 1); }

}  // namespace pelto::testing
