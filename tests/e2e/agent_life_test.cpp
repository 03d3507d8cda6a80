#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "extension.grpc.pb.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;
namespace proxy_service = ::io::corvane::extension;

// The endpoint compiled into corvane-agent-test.
constexpr std::uint16_t TEST_BACKEND_PORT = 47443;
constexpr const char* CONFIGURATION = R"({"ApiKey":"key-1","Structure":"s-1","Team":"t-1"})";

// Asks the agent's extension bridge for its configuration over and over, so that identity computations
// (a digest through OpenSSL) run on the agent's threads at every moment of its life, its end included.
class ExtensionRequests {
 public:
  ExtensionRequests()
      : stub_(proxy_service::ProxyService::NewStub(
            grpc::CreateChannel("unix:/tmp/corvane/proxy", grpc::InsecureChannelCredentials()))) {
    for (int i = 0; i < CALLERS; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 200ms);
          proxy_service::GetExtensionConfigurationResponse response;
          if (!stub_->GetExtensionConfiguration(&context, {}, &response).ok()) std::this_thread::sleep_for(1ms);
        }
      });
    }
  }
  ~ExtensionRequests() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  static constexpr int CALLERS = 4;
  std::unique_ptr<proxy_service::ProxyService::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Listens on the test build's endpoint and closes every connection after a while without a word, so that
// start-up's connection attempt fails only then.
class SlowRefusal {
 public:
  explicit SlowRefusal(std::chrono::milliseconds hold) : hold_(hold) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(TEST_BACKEND_PORT);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen on the test endpoint");
    }
    thread_ = std::thread([this] {
      std::vector<std::pair<int, std::chrono::steady_clock::time_point>> held;
      while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 5) > 0) {
          const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection >= 0) held.emplace_back(connection, std::chrono::steady_clock::now() + hold_);
        }
        std::erase_if(held, [](const auto& entry) {
          if (std::chrono::steady_clock::now() < entry.second) return false;
          close(entry.first);
          return true;
        });
      }
      for (const auto& entry : held) close(entry.first);
    });
  }
  ~SlowRefusal() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

 private:
  std::chrono::milliseconds hold_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(AgentLife, StartUpStopEndsWithStatusOneEveryTime) {
  // A readable configuration makes start-up connect and the task manager start its tasks before the window
  // shell finds no display; the bridge's requests keep the agent's threads busy while it ends.
  TempDir home;
  write_file(home.path() / ".config/Corvane/configuration.json", CONFIGURATION);
  const SlowRefusal endpoint(400ms);
  const ExtensionRequests requests;
  constexpr int STARTS = 25;
  for (int run = 0; run < STARTS; ++run) {
    TempDir output;
    AgentProcess agent(binary_dir() / "corvane-agent-test", {{"HOME", home.path().string()}, {"GRPC_VERBOSITY", "NONE"}},
                       output.path());
    const auto code = agent.wait_for_exit(30s);
    ASSERT_TRUE(code.has_value()) << "start " << run << " did not end";
    ASSERT_EQ(*code, 1) << "start " << run << " (-1: ended by a signal)\n" << agent.standard_error();
    EXPECT_EQ(agent.standard_error().rfind("error while building application: ", 0), 0u) << agent.standard_error();
  }
}

// A start that stops for want of a display, with a readable configuration; its log lines are all written
// by then.
class StoppingStart : public ::testing::Test {
 protected:
  StoppingStart() { write_file(home.path() / ".config/Corvane/configuration.json", CONFIGURATION); }

  std::unique_ptr<AgentProcess> start(StandardOutput standard_output) {
    return std::make_unique<AgentProcess>(binary_dir() / "corvane-agent-test",
                                          std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                             {"GRPC_VERBOSITY", "NONE"}},
                                          output.path(), std::vector<std::string>{}, standard_output);
  }

  std::string log_file() const { return read_file(home.path() / ".local/state/Corvane/logs"); }

  TempDir home;
  TempDir output;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST_F(StoppingStart, ConsoleThatNobodyReadsAnyMoreDropsLinesInsteadOfEndingTheAgent) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  auto agent = start(StandardOutput::descriptor(ends[1]));
  close(ends[1]);
  // As `head -c 100` does: read what it wants, then go.
  char first[100];
  ASSERT_GT(read(ends[0], first, sizeof first), 0);
  close(ends[0]);

  const auto code = agent->wait_for_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1) << "-1: ended by a signal\n" << agent->standard_error();
  EXPECT_EQ(agent->standard_error().rfind("error while building application: ", 0), 0u) << agent->standard_error();
  EXPECT_EQ(occurrences(log_file(), "INFO pelto::tasks::task_manager Starting tasks."), 1u) << log_file();
}

TEST_F(StoppingStart, ClosedStandardOutputLeavesTheLogFileOneCopyOfEachLine) {
  auto agent = start(StandardOutput::closed());
  const auto code = agent->wait_for_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1) << agent->standard_error();
  const std::string log = log_file();
  EXPECT_EQ(occurrences(log, "INFO pelto System { "), 1u) << log;
  EXPECT_EQ(occurrences(log, "INFO pelto SystemId { "), 1u) << log;
  EXPECT_EQ(occurrences(log, "INFO pelto::tasks::task_manager Starting tasks."), 1u) << log;
}

// The descriptors of a running process that a program it starts would inherit, past the standard three.
// The web engine keeps its random device open so; that one is left out, since the agent's own children get
// nothing past the standard three anyway.
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "fdinfo", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= STDERR_FILENO) continue;
    std::istringstream info(read_file(entry.path()));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) != 0) continue;
      if ((std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0) continue;
      std::error_code link_error;
      const auto target = std::filesystem::read_symlink(folder / "fd" / std::to_string(fd), link_error);
      if (target != "/dev/urandom") found.push_back(std::to_string(fd) + " -> " + target.string());
    }
  }
  return found;
}

TEST(AgentLife, RunningAgentOpensEveryDescriptorCloseOnExec) {
  TempDir home;
  TempDir output;
  write_file(home.path() / ".config/Corvane/configuration.json", CONFIGURATION);
  auto environment = DesktopSession::get().environment_for(home.path());
  environment["GRPC_VERBOSITY"] = "NONE";
  AgentProcess agent(binary_dir() / "corvane-agent-test", environment, output.path());
  ASSERT_TRUE(agent.wait_for_output("Machine configuration task starting.", 30s)) << agent.standard_output();
  // Time for the window shell, its page and the first rounds of the tasks.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(agent.running()) << agent.standard_error();
  EXPECT_EQ(inheritable_descriptors(agent.pid()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelto::testing
