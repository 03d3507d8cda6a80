/*
 * Tests the proxy gRPC service over a real unix socket. ProxyServerTest starts an ExtensionServer
 * in a temporary folder, whose service makes a workstation configuration service per call from a
 * factory; each one made is counted in created. Each test writes the agent configuration file,
 * calls through the stub, and checks the status, the reply fields, the log records and the count.
 * Unreadable or incomplete configuration fails with UNAVAILABLE before the factory is ever called.
 * A complete configuration is read afresh on each call, and two concurrent calls are shown to
 * build side by side.
 */
#include "api/proxy/proxy_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/proxy_bridge.h"
#include "server/extension_server.h"
#include "services/system_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::api::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

constexpr const char* CONFIG_PATH = "/io.corvane.extension.ProxyService/GetExtensionConfiguration";
constexpr const char* COMPLETE_JSON = R"({"ApiKey":"key-1","Structure":"structure-7","Team":"team-9"})";

// A bridge over a real socket in a temporary folder, serving a service whose workstation readers are fakes.
class ProxyServerTest : public ::testing::Test {
 protected:
  // Each test starts with fake workstation readers; a test may call start again with its own
  // factory.
  void SetUp() override { start(testing::fake_workstation_factory(paths)); }

  void start(WorkstationServiceFactory factory) {
    // The earlier server is destroyed before a new one is started on the same paths.
    server.reset();
    // Wraps the factory so each service it makes bumps the shared counter; the lambda holds its
    // own copy of the shared pointer.
    auto counted = [created = created, factory = std::move(factory)](PeltoSettings s, services::Configuration c) {
      ++*created;
      return factory(std::move(s), std::move(c));
    };
    auto started = server::ExtensionServer::start(paths, std::make_shared<MyProxyService>(paths, counted));
    // A failed ASSERT returns only from start, leaving server and stub empty; gtest still records
    // the failure.
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    stub = testing::proxy_stub(paths.proxy_socket());
  }

  grpc::Status get_configuration(proxy_service::GetExtensionConfigurationResponse& response) {
    grpc::ClientContext context;
    // The deadline keeps a stalled server from blocking the test forever.
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    return stub->GetExtensionConfiguration(&context, {}, &response);
  }

  // Its owner's alone, as the agent keeps it.
  void write_configuration(const std::string& text) {
    write_file(paths.configuration_file(), text);
    fs::permissions(paths.configuration_file(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Must be declared before paths, which is initialised from it.
  TempDir dir;
  Paths paths = testing::bridge_paths(dir);
  // Collectors that the service had made.
  std::shared_ptr<std::atomic<int>> created = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<server::ExtensionServer> server;
  std::unique_ptr<proxy_service::ProxyService::Stub> stub;
};

TEST_F(ProxyServerTest, PingAnswersAnAgentWithoutAnyConfiguration) {
  // Captures debug records from here on, so the expected list is exactly what Ping logged.
  LogCapture log(logging::Level::Debug);
  grpc::ClientContext context;
  proxy_service::PingResponse response;
  const grpc::Status status = stub->Ping(&context, {}, &response);

  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(log.records(), std::vector<std::string>{
                               "DEBUG pelto::api::proxy::proxy_server Got a ping request from extension."});
  // The agent folder was never created, so Ping touched no configuration or id file.
  EXPECT_FALSE(fs::exists(paths.agent_folder())) << "ping reads nothing";
}

TEST_F(ProxyServerTest, UnreadableConfigurationIsUnavailableAndRunsNoBuild) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file at all
  };
  const Case cases[] = {
      {"no configuration at all", std::nullopt},
      {"empty document", ""},
      {"malformed document", R"({"ApiKey":"key-1",)"},
      {"wrong type", R"({"ApiKey":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing first keeps each case free of the file the previous case wrote; fs::remove on a
    // missing file just returns false.
    fs::remove(paths.configuration_file());
    if (c.content) write_configuration(*c.content);
    LogCapture log(logging::Level::Debug);

    proxy_service::GetExtensionConfigurationResponse response;
    const grpc::Status status = get_configuration(response);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Failed to get agent configuration.");
    EXPECT_EQ(status.error_details(), "");
    // Only the request line is logged: the failure itself adds no record at debug level.
    EXPECT_EQ(log.records(), std::vector<std::string>{
                                 "DEBUG pelto::api::proxy::proxy_server Got a get extension config request."});
  }
  // The factory was never called, so every failure happens before any workstation service exists.
  EXPECT_EQ(*created, 0);
}

TEST_F(ProxyServerTest, ConfigurationWithoutStructureOrTeamIsUnavailableAndRunsNoBuild) {
  // The first document lacks both structure and team, and the others lack one each; all get the
  // same status.
  for (const char* text : {R"({"ApiKey":"key-1"})", R"({"ApiKey":"key-1","Structure":"structure-7"})",
                           R"({"ApiKey":"key-1","Team":"team-9"})"}) {
    SCOPED_TRACE(text);
    write_configuration(text);
    proxy_service::GetExtensionConfigurationResponse response;
    const grpc::Status status = get_configuration(response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Agent configuration names no structure or team.");
  }
  EXPECT_EQ(*created, 0);
}

TEST_F(ProxyServerTest, CompleteConfigurationGivesAllEightFieldsFromTheirSources) {
  write_configuration(COMPLETE_JSON);
  proxy_service::GetExtensionConfigurationResponse response;
  const grpc::Status status = get_configuration(response);
  ASSERT_TRUE(status.ok()) << status.error_message();

  // The identity computed in the same home: the agent id file is the one the call created.
  const SystemId ids = services::SystemService(paths).get_system_ids();
  ASSERT_FALSE(ids.user_id.empty());
  EXPECT_EQ(response.api_key(), "key-1");
  EXPECT_EQ(response.structure(), "structure-7");
  EXPECT_EQ(response.team(), "team-9");
  EXPECT_EQ(response.user_id(), ids.user_id);
  EXPECT_EQ(response.workstation_id(), ids.workstation_id);
  EXPECT_EQ(response.user_realname(), testing::FAKE_REALNAME);
  EXPECT_EQ(response.device_name(), testing::FAKE_DEVICE_NAME);
  EXPECT_EQ(response.api_url(), API_URL);
  EXPECT_EQ(*created, 1);

  // Nothing is kept between calls: a new configuration is answered at once.
  write_configuration(R"({"ApiKey":"key-2","Structure":"structure-8","Team":"team-10"})");
  ASSERT_TRUE(get_configuration(response).ok());
  EXPECT_EQ(response.api_key(), "key-2");
  EXPECT_EQ(response.team(), "team-10");
  EXPECT_EQ(*created, 2);
}

TEST_F(ProxyServerTest, ManagedConfigurationIsAnsweredLikeALocalOne) {
  write_configuration(COMPLETE_JSON);
  // The managed list's key, structure and team replace the local key-1, structure-7 and team-9.
  // The real name still comes from the fake readers.
  write_file(paths.user_managed_list(), testing::read_file(fs::path(PELTO_FIXTURES_DIR) / "managed/complete.xml"));
  proxy_service::GetExtensionConfigurationResponse response;
  ASSERT_TRUE(get_configuration(response).ok());
  EXPECT_EQ(response.api_key(), "key & \"more\"");
  EXPECT_EQ(response.structure(), "s-<1>");
  EXPECT_EQ(response.team(), "équipe");
  EXPECT_EQ(response.user_realname(), testing::FAKE_REALNAME);
}

// The bytes on the wire: ascending tags, empty fields left out, undeclared request fields skipped.
TEST_F(ProxyServerTest, WireFormLeavesEmptyFieldsOutAndSkipsUnknownRequestFields) {
  // An empty ApiKey is still accepted, and its field is left out of the reply.
  write_configuration(R"({"ApiKey":"","Structure":"s","Team":"t"})");
  const auto channel = testing::socket_channel(paths.proxy_socket());
  // Field 15 (varint) and field 3 (string): neither is declared by the request.
  const std::string undeclared("\x78\x01\x1a\x02hi", 6);
  const auto [status, wire] = testing::raw_unary_call(channel, CONFIG_PATH, undeclared);
  ASSERT_TRUE(status.ok()) << status.error_message();

  proxy_service::GetExtensionConfigurationResponse response;
  ASSERT_TRUE(response.ParseFromString(wire));
  EXPECT_EQ(response.api_key(), "");
  ASSERT_GE(wire.size(), 3u);
  EXPECT_EQ(wire.substr(0, 3), std::string("\x12\x01s", 3)) << "no api_key field before the structure";
  std::vector<int> keys;
  // Walks the reply as key byte, one-byte length, then value. This holds only while each key fits
  // one byte and each value is shorter than 0x80 bytes, which the ASSERT checks.
  for (std::size_t at = 0; at < wire.size();) {
    keys.push_back(static_cast<unsigned char>(wire[at]));
    const auto length = static_cast<unsigned char>(wire[at + 1]);
    ASSERT_LT(length, 0x80) << "short test values";
    at += 2 + length;
  }
  // Seven keys in ascending order: one for each field except the empty api_key.
  EXPECT_EQ(keys, (std::vector<int>{0x12, 0x1A, 0x22, 0x2A, 0x32, 0x3A, 0x42}));

  const auto [ping_status, ping_wire] =
      testing::raw_unary_call(channel, "/io.corvane.extension.ProxyService/Ping", undeclared);
  EXPECT_TRUE(ping_status.ok()) << ping_status.error_message();
  // Ping still succeeds with the undeclared fields, and its reply is zero bytes.
  EXPECT_EQ(ping_wire, "");
}

// Holds each build until two are running at once, so calls that were served one after the other fail.
class RendezvousWorkstation final : public services::OsWorkstationConfigurationService {
 public:
  // Shared by every build in one test and guarded by mutex. inside counts the builds now running,
  // and most_inside is the highest count seen.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    int most_inside = 0;
  };

  RendezvousWorkstation(std::unique_ptr<services::OsWorkstationConfigurationService> inner,
                        std::shared_ptr<Meeting> meeting)
      : inner_(std::move(inner)), meeting_(std::move(meeting)) {}

  // Enters the meeting, wakes any waiter, and waits up to 10 s until two builds have been inside
  // together; only then does it run the real build and leave. Once most_inside reaches 2, later
  // builds pass without waiting. Calls served one at a time would each wait out the 10 s alone,
  // still inside the 30 s deadline, and most_inside would stay 1.
  services::WorkstationConfiguration build() override {
    {
      std::unique_lock lock(meeting_->mutex);
      meeting_->most_inside = std::max(meeting_->most_inside, ++meeting_->inside);
      meeting_->arrived.notify_all();
      meeting_->arrived.wait_for(lock, 10s, [this] { return meeting_->most_inside >= 2; });
    }
    // The lock is released around the inner build, so both calls really build at once.
    auto built = inner_->build();
    std::lock_guard lock(meeting_->mutex);
    --meeting_->inside;
    return built;
  }

 private:
  std::unique_ptr<services::OsWorkstationConfigurationService> inner_;
  std::shared_ptr<Meeting> meeting_;
};

TEST_F(ProxyServerTest, ConcurrentCallsEachRunTheirOwnBuild) {
  auto meeting = std::make_shared<RendezvousWorkstation::Meeting>();
  // Replaces the SetUp server; the counting wrapper in start still counts these services.
  start([paths = paths, meeting](PeltoSettings settings, services::Configuration configuration) {
    return std::make_unique<RendezvousWorkstation>(
        testing::fake_workstation_service(paths, std::move(settings), std::move(configuration)), meeting);
  });
  write_configuration(COMPLETE_JSON);

  auto call = [this] {
    proxy_service::GetExtensionConfigurationResponse response;
    const grpc::Status status = get_configuration(response);
    return status.ok() ? response.device_name() : status.error_message();
  };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  EXPECT_EQ(first.get(), testing::FAKE_DEVICE_NAME);
  EXPECT_EQ(second.get(), testing::FAKE_DEVICE_NAME);
  EXPECT_EQ(*created, 2);
  // Both builds were inside at the same moment, so the server handled the two calls concurrently.
  EXPECT_EQ(meeting->most_inside, 2);
}

}  // namespace
}  // namespace pelto::api::proxy
