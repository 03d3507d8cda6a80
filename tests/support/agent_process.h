#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelto::testing {

// Where a child's standard output goes: the file that standard_output() reads, a descriptor of the test's
// (a pipe, say), or nowhere: closed when the child starts.
struct StandardOutput {
  enum class Kind { File, Descriptor, Closed };
  Kind kind = Kind::File;
  int fd = -1;

  static StandardOutput descriptor(int fd) { return {Kind::Descriptor, fd}; }
  static StandardOutput closed() { return {Kind::Closed, -1}; }
};

// A program started as a child with an environment of the test's making; its standard output and error
// go to files that the test reads while it runs. Killed with the object.
class AgentProcess {
 public:
  // `environment` replaces the child's whole environment; PATH is taken from the test when not given. A
  // program without a slash is looked up on the test's search path.
  AgentProcess(const std::filesystem::path& program, std::map<std::string, std::string> environment,
               const std::filesystem::path& output_folder, std::vector<std::string> arguments = {},
               StandardOutput standard_output = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  std::string standard_output() const;
  std::string standard_error() const;

  // Waits until standard output holds `text`; false on timeout or when the child has ended without it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the child to end; its exit code, or nothing on timeout (or -1 when a signal ended it).
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  bool running();
  void stop();
  // The signal that ended the child, 0 while it runs or when it exited.
  int ending_signal() const { return ending_signal_; }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int ending_signal_ = 0;
  std::filesystem::path stdout_file_;
  std::filesystem::path stderr_file_;
};

// The folder of the built executables (the preset's build folder).
std::filesystem::path binary_dir();

}  // namespace pelto::testing
