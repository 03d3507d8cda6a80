#include "api/javascript/command_handler.h"
#include "api/javascript/organization_handler.h"


#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_backend.h"
#include "support/backend_timeouts.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace pelto::api::javascript {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Answer;
using testing::BackendCall;
using testing::closed_port;
using testing::FakeBackend;
using testing::read_file;
using testing::write_file;

constexpr const char* AGENT_ID = "7c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

::corvane::GetOrganizationResponse organization_response(const std::string& name) {
  ::corvane::GetOrganizationResponse response;
  auto* organization = response.mutable_organization();
  organization->set_id("org-1");
  organization->set_name(name);
  auto* structure = organization->add_structures();
  structure->set_id("s-1");
  structure->set_name("Sales");
  auto* team = structure->add_teams();
  team->set_id("t-1");
  team->set_name("North");
  return response;
}

const json ORGANIZATION_JSON = json::parse(R"({"id": "org-1", "name": "Acme",
  "structures": [{"id": "s-1", "name": "Sales", "teams": [{"id": "t-1", "name": "North"}]}]})");

// A temporary home, the fake backend as the settings' endpoint (or a closed port), and the shared client.
class PageCommands : public ::testing::Test {
 protected:
  PageCommands() {
    paths.home = home.path();
    paths.machine_managed_list = home / "machine-managed.plist";
    state->sources = context::AgentSources{paths, [this] {
                                             std::lock_guard guard(url_mutex);
                                             return PeltoSettings{SystemId{"u", "l", AGENT_ID, "w"}, url};
                                           }};
    state->context = std::make_shared<context::PeltoContext>();
  }

  void point_at_closed_port() {
    std::lock_guard guard(url_mutex);
    url = "https://127.0.0.1:" + std::to_string(closed_port());
  }
  void point_at_backend() {
    std::lock_guard guard(url_mutex);
    url = backend.url();
  }

  // Calls through the dispatcher with the arguments read from their text as the shell reads the page's, and
  // waits for the one answer.
  CommandAnswer call(const std::string& name, const std::string& arguments = "{}") {
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    handle_command(Arguments::parse(name, arguments), state,
                   [&answered](CommandAnswer answer) { answered.set_value(std::move(answer)); });
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error(name + " gave no answer");
    return future.get();
  }

  std::string state_now() {
    auto answer = call("get_auth_current_state");
    if (!answer) return "error: " + answer.error();
    return answer->get<std::string>();
  }

  void save(const std::string& entity) { write_file(paths.configuration_file(), entity); }
  std::string saved() const { return read_file(paths.configuration_file()); }
  bool saved_exists() const { return std::filesystem::exists(paths.configuration_file()); }

  std::optional<std::string> shared_key() {
    auto held = state->context->client.lock();
    if (!*held) return std::nullopt;
    return (*held)->api_key;
  }

  void refuse_keys() {
    backend.set_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "bad key"));
  }

  testing::TempDir home;
  Paths paths;
  FakeBackend backend;
  std::mutex url_mutex;
  std::string url = backend.url();
  std::shared_ptr<CommandState> state = std::make_shared<CommandState>();
};

TEST_F(PageCommands, AuthCurrentStateCoversEveryState) {
  enum class Endpoint { Backend, ClosedPort };
  struct Case {
    const char* name;
    std::optional<std::string> entity;
    Endpoint endpoint;
    bool refuse;
    const char* expected;
    bool contacts_backend;
  };
  const Case cases[] = {
      {"no file", std::nullopt, Endpoint::Backend, false, "NoApiKey", false},
      {"unparsable file", "{not json", Endpoint::Backend, false, "NoApiKey", false},
      {"key only", R"({"ApiKey":"k1","Structure":null,"Team":null})", Endpoint::Backend, false, "NoTeam", false},
      {"structure without team", R"({"ApiKey":"k2","Structure":"s-1","Team":null})", Endpoint::Backend, false,
       "Connected", true},
      {"complete", R"({"ApiKey":"k3","Structure":"s-1","Team":"t-1"})", Endpoint::Backend, false, "Connected", true},
      {"closed port", R"({"ApiKey":"k4","Structure":"s-1","Team":"t-1"})", Endpoint::ClosedPort, false,
       "NetworkError", false},
      {"key refused", R"({"ApiKey":"k5","Structure":"s-1","Team":"t-1"})", Endpoint::Backend, true, "AuthError",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(paths.configuration_file());
    if (c.entity) save(*c.entity);
    if (c.endpoint == Endpoint::ClosedPort) point_at_closed_port();
    else point_at_backend();
    if (c.refuse) refuse_keys();
    const auto before = backend.count(BackendCall::Authenticate);

    const auto answer = call("get_auth_current_state");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(c.expected));
    EXPECT_EQ(backend.count(BackendCall::Authenticate) > before, c.contacts_backend);
    EXPECT_FALSE(shared_key().has_value()) << "the shared client is not touched";
  }
}

TEST_F(PageCommands, RefusedOrUnreachableKeyLeavesFileAndSharedClientAlone) {
  const std::string before = R"({"ApiKey":"old","Structure":"s-1","Team":"t-1"})";
  save(before);
  *state->context->client.lock() = context::connect_configured_client(state->sources);
  ASSERT_EQ(shared_key(), "old");

  refuse_keys();
  EXPECT_EQ(call("test_and_save_api_key", R"({"apiKey":"wrong"})"), fail(FAILED_TO_AUTHENTICATE));
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(shared_key(), "old");

  point_at_closed_port();
  testing::LogCapture log;
  EXPECT_EQ(call("test_and_save_api_key", R"({"apiKey":"other"})"), fail(FAILED_TO_CONTACT_API));
  EXPECT_EQ(log.count("ERROR pelto::api::javascript::authentication_handler Failed to contact Corvane API."), 1u);
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(shared_key(), "old");
}

TEST_F(PageCommands, AcceptedKeyIsSavedAloneAndShared) {
  save(R"({"ApiKey":"old","Structure":"s-1","Team":"t-1"})");
  backend.set_token("token-new");

  EXPECT_EQ(call("test_and_save_api_key", R"({"apiKey":" new key "})"), json("Authenticated"));
  EXPECT_EQ(saved(), R"({"ApiKey":" new key ","Structure":null,"Team":null})") << "the key is kept as sent";
  {
    auto held = state->context->client.lock();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->api_key, " new key ");
    EXPECT_EQ((*held)->jwt, std::optional<std::string>("token-new"));
  }
  EXPECT_EQ(state_now(), "NoTeam");
}

TEST_F(PageCommands, ApiKeyArgumentMustBeAString) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing"},
      {R"({"apiKey":null})", "missing"},
      {R"({"apiKey":42})", "expected a string, got number"},
      {R"({"apiKey":["k"]})", "expected a string, got array"},
      {R"({"apiKey":"a","apiKey":"b"})", "given twice"},
      {R"(["k"])", "the arguments are not an object"},
  };
  for (const auto& [arguments, problem] : cases) {
    EXPECT_EQ(call("test_and_save_api_key", arguments),
              fail(std::string("invalid argument `apiKey` of command `test_and_save_api_key`: ") + problem))
        << arguments;
  }
  EXPECT_TRUE(backend.calls().empty()) << "the command body never ran";
  EXPECT_FALSE(saved_exists());
}

TEST_F(PageCommands, SaveStructureAndTeamKeepsTheKey) {
  save(R"({"ApiKey":"kept","Structure":null,"Team":null})");
  EXPECT_EQ(call("save_structure_and_team", R"({"saveStructureAndTeamRequest":{"structure":"s-9","team":"t-9"}})"),
            json(nullptr));
  EXPECT_EQ(saved(), R"({"ApiKey":"kept","Structure":"s-9","Team":"t-9"})");
  EXPECT_EQ(call("get_structure_and_team"), json::parse(R"({"structure":"s-9","team":"t-9"})"));

  EXPECT_EQ(call("save_structure_and_team", R"({"saveStructureAndTeamRequest":["s-2","t-2"],"extra":1})"),
            json(nullptr));
  EXPECT_EQ(saved(), R"({"ApiKey":"kept","Structure":"s-2","Team":"t-2"})");
  EXPECT_TRUE(backend.calls().empty());
}

TEST_F(PageCommands, MalformedSaveRequestIsRejectedBeforeAnythingIsWritten) {
  const std::string before = R"({"ApiKey":"kept","Structure":"s-1","Team":"t-1"})";
  save(before);
  const std::string prefix = "invalid argument `saveStructureAndTeamRequest` of command `save_structure_and_team`: ";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"saveStructureAndTeamRequest":{"structure":"s-2"}})", "missing field `team`"},
      {R"({"saveStructureAndTeamRequest":{"team":"t-2"}})", "missing field `structure`"},
      {R"({"saveStructureAndTeamRequest":{"structure":"s-2","team":7}})", "field `team`: expected a string, got number"},
      {R"({"saveStructureAndTeamRequest":{"structure":"a","team":"b","team":"c"}})", "duplicate field `team`"},
      {R"({"saveStructureAndTeamRequest":"s-2"})", "invalid type: string, expected struct SaveStructureAndTeamRequest"},
      {R"({"saveStructureAndTeamRequest":["s-2"]})",
       "invalid length 1, expected struct SaveStructureAndTeamRequest with 2 elements"},
      {R"({"saveStructureAndTeamRequest":["s","t","x"]})",
       "invalid length 3, expected struct SaveStructureAndTeamRequest with 2 elements"},
      {R"({"saveStructureAndTeamRequest":["s",1]})", "invalid type: number, expected a string"},
      {R"({})", "missing"},
  };
  for (const auto& [arguments, problem] : cases) {
    EXPECT_EQ(call("save_structure_and_team", arguments), fail(prefix + problem)) << arguments;
  }
  EXPECT_EQ(saved(), before);
}

TEST_F(PageCommands, StructureAndTeamNeedAReadableConfiguration) {
  save("[broken");
  const auto read = call("get_structure_and_team");
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), HasSubstr(CANNOT_READ_CONFIGURATION));
  const auto saved_answer = call("save_structure_and_team", R"({"saveStructureAndTeamRequest":["s","t"]})");
  ASSERT_FALSE(saved_answer);
  EXPECT_THAT(saved_answer.error(), HasSubstr(CANNOT_READ_CONFIGURATION));
  EXPECT_EQ(saved(), "[broken");

  save(R"({"ApiKey":"k","Structure":"s-1","Team":null})");
  EXPECT_EQ(call("get_structure_and_team"), fail(NO_STRUCTURE_AND_TEAM));
}

TEST_F(PageCommands, ResetRemovesTheFileAndKeepsTheSharedClient) {
  EXPECT_EQ(call("reset_configuration"), json(nullptr)) << "nothing to remove is no failure";

  save(R"({"ApiKey":"k","Structure":"s-1","Team":"t-1"})");
  ASSERT_EQ(call("test_and_save_api_key", R"({"apiKey":"k"})"), json("Authenticated"));
  EXPECT_EQ(call("reset_configuration"), json(nullptr));
  EXPECT_FALSE(saved_exists());
  EXPECT_EQ(state_now(), "NoApiKey");
  EXPECT_EQ(shared_key(), "k");

  write_file(home / "blocked", "a file where the home folder should be");
  paths.home = home / "blocked";
  state->sources.paths = paths;
  EXPECT_EQ(call("reset_configuration"), fail("Failed to create config file"));
}

TEST_F(PageCommands, ManagedAsSoonAsAListCanBeOpened) {
  EXPECT_EQ(call("is_configuration_managed"), json::parse(R"({"is_managed":false})"));
  write_file(paths.user_managed_list(), "not a property list at all");
  EXPECT_EQ(call("is_configuration_managed", "[1, 2]"), json::parse(R"({"is_managed":true})"))
      << "arguments it does not read are ignored";
  EXPECT_EQ(state_now(), "NoApiKey") << "the unreadable managed list wins over configuration.json";
}

TEST_F(PageCommands, TwoOrganizationCallsReachTheBackendOneAfterTheOther) {
  save(R"({"ApiKey":"k","Structure":"s-1","Team":"t-1"})");
  *state->context->client.lock() = context::connect_configured_client(state->sources);
  std::latch release(1);
  backend.set_answer_source([&](BackendCall call) -> std::optional<Answer> {
    if (call != BackendCall::GetOrganization) return std::nullopt;
    release.wait();
    return Answer::with(organization_response("Acme"));
  });

  auto first = std::async(std::launch::async, [&] { return call("get_organization"); });
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::GetOrganization, 1, 10s));
  auto second = std::async(std::launch::async, [&] { return call("get_organization"); });
  EXPECT_FALSE(backend.wait_for_calls(BackendCall::GetOrganization, 2, 500ms))
      << "the second call waits for the shared client";
  release.count_down();
  EXPECT_EQ(first.get(), ORGANIZATION_JSON);
  EXPECT_EQ(second.get(), ORGANIZATION_JSON);
  EXPECT_EQ(backend.count(BackendCall::GetOrganization), 2u);
}

TEST_F(PageCommands, FrozenOrganizationCallDoesNotHoldUpTheNextOne) {
  backends::corvane::BackendTimeouts short_calls;
  short_calls.interactive_call = 300ms;
  const testing::ScopedBackendTimeouts deadlines(short_calls);
  save(R"({"ApiKey":"k","Structure":"s-1","Team":"t-1"})");
  *state->context->client.lock() = context::connect_configured_client(state->sources);
  const auto frozen_channel = (*state->context->client.lock())->client.channel;
  backend.queue_answer(BackendCall::GetOrganization, Answer::held());
  backend.set_answer(BackendCall::GetOrganization, Answer::with(organization_response("Acme")));

  auto first = std::async(std::launch::async, [&] { return call("get_organization"); });
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::GetOrganization, 1, 10s));
  deadlines.restore();
  auto second = std::async(std::launch::async, [&] { return call("get_organization"); });
  EXPECT_EQ(first.get(), fail("Request failed. Deadline Exceeded"));
  EXPECT_EQ(second.get(), ORGANIZATION_JSON);
  EXPECT_NE((*state->context->client.lock())->client.channel, frozen_channel) << "the second call connected anew";
  EXPECT_EQ(backend.count(BackendCall::Authenticate), 1u) << "with the cached token";
}

TEST_F(PageCommands, RevokedTokenOfTheSharedClientIsRenewedAtTheNextCall) {
  save(R"({"ApiKey":"k","Structure":"s-1","Team":"t-1"})");
  backend.set_token("revoked");
  *state->context->client.lock() = context::connect_configured_client(state->sources);
  backend.set_token("renewed");
  backend.queue_answer(BackendCall::GetOrganization, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "revoked"));
  backend.set_answer(BackendCall::GetOrganization, Answer::with(organization_response("Acme")));

  EXPECT_EQ(call("get_organization"), fail("Request failed. revoked"));
  EXPECT_EQ(call("get_organization"), ORGANIZATION_JSON);
  EXPECT_EQ(call("get_organization"), ORGANIZATION_JSON);
  const auto calls = backend.calls(BackendCall::GetOrganization);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[1].metadata_values("access_token"), ElementsAre("renewed"));
  EXPECT_THAT(calls[2].metadata_values("access_token"), ElementsAre("renewed"));
  EXPECT_EQ(backend.count(BackendCall::Authenticate), 2u) << "one new token after the refusal, then kept";
}

TEST_F(PageCommands, OrganizationAfterAStartUpWithoutNetworkConnectsThenKeepsTheClient) {
  save(R"({"ApiKey":"k","Structure":"s-1","Team":"t-1"})");
  point_at_closed_port();
  state->context = std::make_shared<context::PeltoContext>(context::connect_configured_client(state->sources));
  ASSERT_FALSE(shared_key().has_value()) << "start-up found no network";

  point_at_backend();
  backend.set_answer(BackendCall::GetOrganization, Answer::with(organization_response("Acme")));
  EXPECT_EQ(call("get_organization"), ORGANIZATION_JSON);
  EXPECT_EQ(shared_key(), "k");
  EXPECT_EQ(call("get_organization"), ORGANIZATION_JSON);
  EXPECT_EQ(backend.count(BackendCall::Authenticate), 1u) << "the kept client is used again";
  EXPECT_THAT(backend.calls(BackendCall::GetOrganization)[1].metadata_values("access_token"),
              ElementsAre(FakeBackend::DEFAULT_TOKEN));
}

TEST_F(PageCommands, OrganizationWithoutAUsableClientAnswersAsBefore) {
  struct Case {
    const char* name;
    std::optional<std::string> entity;
    bool start_with_refused_client;
    bool refuse_now;
    std::string expected;
    bool keeps_client;
  };
  const std::string complete = R"({"ApiKey":"k","Structure":"s-1","Team":"t-1"})";
  const Case cases[] = {
      {"no configuration, nothing held", std::nullopt, false, false, FAILED_TO_GET_CLIENT_ORGANIZATION, false},
      {"key refused, nothing held", complete, false, true, "Failed to get authenticated client.", false},
      {"key refused at start-up and now", complete, true, true, "Failed to get authenticated client.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend own;
    {
      std::lock_guard guard(url_mutex);
      url = own.url();
    }
    std::filesystem::remove(paths.configuration_file());
    if (c.entity) save(*c.entity);
    std::optional<context::CorvaneClient> initial;
    if (c.start_with_refused_client) {
      own.queue_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "no"));
      initial = context::connect_configured_client(state->sources);
      ASSERT_TRUE(initial && !initial->jwt);
    }
    state->context = std::make_shared<context::PeltoContext>(std::move(initial));
    if (c.refuse_now) own.set_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "no"));

    EXPECT_EQ(call("get_organization"), fail(c.expected));
    EXPECT_EQ(shared_key().has_value(), c.keeps_client);
    EXPECT_EQ(own.count(BackendCall::GetOrganization), 0u);
  }
}

TEST_F(PageCommands, BackendFailureOfTheOrganizationCallIsPassedOn) {
  save(R"({"ApiKey":"k","Structure":"s-1","Team":"t-1"})");
  backend.set_answer(BackendCall::GetOrganization, Answer::failure(grpc::StatusCode::INTERNAL, "boom"));
  EXPECT_EQ(call("get_organization"), fail("Request failed. boom"));
  EXPECT_EQ(shared_key(), "k") << "the client made for the call had a token";
}

TEST_F(PageCommands, NamesAreMatchedExactlyAndUnknownOnesRunNothing) {
  for (const char* name : {"Get_auth_current_state", "get_auth_current_states", "reset_Configuration",
                           "get_organizatio", "", "plugin:window|set_size"}) {
    std::optional<CommandAnswer> answer;
    const auto caller = std::this_thread::get_id();
    std::thread::id replier;
    handle_command(Arguments::parse(name, "{}"), state, [&](CommandAnswer a) {
      replier = std::this_thread::get_id();
      answer = std::move(a);
    });
    ASSERT_TRUE(answer.has_value()) << "answered before handle_command returned: " << name;
    EXPECT_EQ(*answer, fail(std::string("command ") + name + " not found"));
    EXPECT_EQ(replier, caller);
  }
  EXPECT_FALSE(std::filesystem::exists(paths.agent_folder())) << "no configuration was read";
  EXPECT_TRUE(backend.calls().empty());
}

TEST_F(PageCommands, KnownCommandsAnswerOnceFromAnotherThread) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::pair<std::string, std::thread::id>> answers;
  for (const auto name : COMMAND_NAMES) {
    handle_command(Arguments::parse(std::string(name), "{}"), state, [&, name](CommandAnswer) {
      std::lock_guard guard(mutex);
      answers.emplace_back(name, std::this_thread::get_id());
      done.notify_all();
    });
  }
  std::unique_lock guard(mutex);
  ASSERT_TRUE(done.wait_for(guard, 30s, [&] { return answers.size() == COMMAND_NAMES.size(); }));
  guard.unlock();
  std::this_thread::sleep_for(100ms);
  guard.lock();
  EXPECT_EQ(answers.size(), COMMAND_NAMES.size()) << "one answer per call";
  for (const auto& [name, thread] : answers) EXPECT_NE(thread, std::this_thread::get_id()) << name;
}

}  // namespace
}  // namespace pelto::api::javascript
