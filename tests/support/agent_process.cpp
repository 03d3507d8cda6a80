/*
 * Runs a program as a child through posix_spawn under an exact environment and in a process group
 * of its own. Standard input reads /dev/null, standard error goes to a file, and standard output
 * goes to a file, a given descriptor or nowhere. running() reaps the child with a non-blocking
 * waitpid and caches how it ended. The wait helpers poll running(), and stop() sends the whole
 * group SIGTERM, then SIGKILL.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/polling.h"

namespace pelto::testing {
namespace {

// Rereads the whole file from the start on each call, so callers see everything written so far.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// PELTO_BINARY_DIR is a macro the build has to define for this to compile.
std::filesystem::path binary_dir() { return PELTO_BINARY_DIR; }

AgentProcess::AgentProcess(const std::filesystem::path& program, std::map<std::string, std::string> environment,
                           const std::filesystem::path& output_folder, std::vector<std::string> arguments,
                           StandardOutput standard_output)
    : stdout_file_(output_folder / "stdout.txt"), stderr_file_(output_folder / "stderr.txt") {
  std::filesystem::create_directories(output_folder);
  // PATH is added only when absent: the test's own value, or /usr/bin:/bin when the test has none.
  if (!environment.count("PATH")) {
    const char* path = std::getenv("PATH");
    environment["PATH"] = path ? path : "/usr/bin:/bin";
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // argv and envp point into env_text, program_text and arguments, which therefore must stay alive
  // until posix_spawnp returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::vector<char*> argv = {program_text.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (standard_output.kind) {
    case StandardOutput::Kind::File:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
      break;
    case StandardOutput::Kind::Descriptor:
      posix_spawn_file_actions_adddup2(&actions, standard_output.fd, STDOUT_FILENO);
      break;
    case StandardOutput::Kind::Closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Nothing of the test's own reaches the program, so that what it holds is its own.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that stop() also ends whatever the agent started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&pid_, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + program_text);
}

AgentProcess::~AgentProcess() { stop(); }

std::string AgentProcess::standard_output() const { return slurp(stdout_file_); }
std::string AgentProcess::standard_error() const { return slurp(stderr_file_); }

bool AgentProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  // Only a result equal to pid_ means the child has ended and been reaped; 0 (still running) and
  // -1 (error) both count as running.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // A child killed by a signal records -1 as its exit code and the signal number separately.
    // Once exit_code_ is set, later calls return early and never wait again on the reaped pid.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) ending_signal_ = WTERMSIG(status);
    return false;
  }
  return true;
}

bool AgentProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto written = [&] { return standard_output().find(text) != std::string::npos; };
  // What a child wrote before it ended still counts.
  return poll_until([&] { return written() || !running(); }, timeout, std::chrono::milliseconds(50)) && written();
}

std::optional<int> AgentProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!poll_until([&] { return !running(); }, timeout, std::chrono::milliseconds(20))) return std::nullopt;
  return exit_code_;
}

void AgentProcess::stop() {
  if (pid_ <= 0 || !running()) return;
  // A negative pid addresses the process group created at spawn, so descendants of the agent
  // receive the signal too.
  kill(-pid_, SIGTERM);
  if (!wait_for_exit(std::chrono::seconds(5))) {
    kill(-pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(5));
  }
}

}  // namespace pelto::testing
