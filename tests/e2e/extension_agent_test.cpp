#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "extension.grpc.pb.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/main_loop.h"
#include "support/polling.h"
#include "support/stand_in_watcher.h"
#include "support/temp_dir.h"

namespace pelto::testing {
namespace {

namespace fs = std::filesystem;
namespace proxy_service = ::io::corvane::extension;
using namespace std::chrono_literals;

// The whole agent uses the fixed folder, so these tests share it with any agent of this machine.
const fs::path AGENT_FOLDER = "/tmp/corvane";
const fs::path AGENT_SOCKET = AGENT_FOLDER / "proxy";
constexpr const char* STARTING = "INFO pelto::server::extension_server Starting internal gRPC server";

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// Puts whatever is at the fixed folder's place aside for the test, and back afterwards, so that the test
// starts from a missing folder and leaves the machine's own as it was.
class FolderAside {
 public:
  FolderAside() : aside_(AGENT_FOLDER.string() + ".aside-" + std::to_string(getpid())) {
    std::error_code ec;
    if (fs::symlink_status(AGENT_FOLDER, ec).type() != fs::file_type::not_found) {
      moved_ = std::rename(AGENT_FOLDER.c_str(), aside_.c_str()) == 0;
      usable_ = moved_;
    }
  }
  ~FolderAside() {
    std::error_code ec;
    fs::remove_all(AGENT_FOLDER, ec);
    if (moved_) std::rename(aside_.c_str(), AGENT_FOLDER.c_str());
  }
  bool usable() const { return usable_; }

 private:
  fs::path aside_;
  bool moved_ = false;
  bool usable_ = true;
};

class ExtensionAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DesktopSession::get(); }

  std::unique_ptr<AgentProcess> start(const std::string& run) {
    auto environment = DesktopSession::get().environment_for(home.path());
    environment["GRPC_VERBOSITY"] = "NONE";
    return std::make_unique<AgentProcess>(binary_dir() / "corvane-agent-test", environment, output.path() / run);
  }

  TempDir home;
  TempDir output;
};

TEST_F(ExtensionAgent, AnswersPingAndConfigurationOnItsSocket) {
  const FolderAside aside;
  if (!aside.usable()) GTEST_SKIP() << AGENT_FOLDER << " cannot be put aside";
  write_file(home.path() / ".config/Corvane/configuration.json",
             R"({"ApiKey":"key-1","Structure":"structure-7","Team":"team-9"})");
  auto agent = start("serving");
  ASSERT_TRUE(agent->wait_for_output(STARTING, 20s)) << agent->standard_error();

  auto stub = proxy_service::ProxyService::NewStub(
      grpc::CreateChannel("unix:" + AGENT_SOCKET.string(), grpc::InsecureChannelCredentials()));
  grpc::Status status;
  poll_until(
      [&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        proxy_service::PingResponse response;
        status = stub->Ping(&context, {}, &response);
        return status.ok();
      },
      20s, 100ms);
  ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << agent->standard_output();
  EXPECT_EQ(mode_of(AGENT_FOLDER), 0700u);
  EXPECT_EQ(mode_of(AGENT_SOCKET), 0600u);

  // The machine's own readers, as the product runs them.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  proxy_service::GetExtensionConfigurationResponse response;
  status = stub->GetExtensionConfiguration(&context, {}, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.api_key(), "key-1");
  EXPECT_EQ(response.structure(), "structure-7");
  EXPECT_EQ(response.team(), "team-9");
  EXPECT_EQ(response.user_id().size(), 64u);
  EXPECT_EQ(response.api_url().rfind("https://", 0), 0u);
  EXPECT_TRUE(agent->running());
}

// The soft and hard limits of open files of a process, as /proc shows them.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::pair<std::string, std::string> soft_hard;
    fields >> soft_hard.first >> soft_hard.second;
    return soft_hard;
  }
  return {};
}

// A session may start the agent with a soft limit far below its hard one; a burst of connections to the
// bridge would then run the whole agent out of descriptors, and GLib ends a process that has none left.
TEST_F(ExtensionAgent, StartsWithItsDescriptorLimitRaisedToTheHardOne) {
  const FolderAside aside;
  if (!aside.usable()) GTEST_SKIP() << AGENT_FOLDER << " cannot be put aside";
  StandInWatcher watcher{DesktopSession::get().bus_address()};
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit of open files is 256 or less";
  std::unique_ptr<AgentProcess> agent;
  {
    rlimit low = own;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    agent = start("limited");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  // Once its tray icon is up, start-up is over.
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << agent->standard_output() << agent->standard_error();
  const auto [soft, hard] = open_files_limits(agent->pid());
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
}

TEST_F(ExtensionAgent, GoesOnWithoutTheBridgeWhenTheFolderIsUnusable) {
  const FolderAside aside;
  if (!aside.usable()) GTEST_SKIP() << AGENT_FOLDER << " cannot be put aside";
  write_file(AGENT_FOLDER, "a file where the folder should be");

  auto agent = start("blocked");
  ASSERT_TRUE(agent->wait_for_output(
      "ERROR pelto::server::extension_server Cannot use /tmp/corvane: it is not a directory", 20s))
      << agent->standard_output();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(read_file(AGENT_FOLDER), "a file where the folder should be");
}

}  // namespace
}  // namespace pelto::testing
