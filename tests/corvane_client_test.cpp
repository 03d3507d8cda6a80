/*
 * Tests CorvaneClient against an in-process FakeBackend. A client is first connected with create,
 * then authenticate exchanges the API key for a token kept in a process-wide cache reached through
 * GET_JWT(), and later calls carry that token as access_token metadata. The fixture points the
 * cache at a ManualClock in SetUp and back at the steady clock in TearDown, so cache lifespans are
 * crossed by advancing time by hand. Other tests use ScopedBackendTimeouts, TcpRelay and a
 * plain-text listener to cause deadlines, frozen connections and failed handshakes, and use
 * LogCapture to check the exact log lines.
 */
#include "backends/corvane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_backend.h"
#include "support/backend_timeouts.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/polling.h"
#include "support/ports.h"
#include "support/tcp_relay.h"

namespace pelto::backends::corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Answer;
using testing::BackendCall;
using testing::closed_port;
using testing::FakeBackend;

// The one agent id put into every SystemId that settings() builds, and so into each cache key
// JwtKey{url, agent, key} these tests form.
constexpr const char* AGENT_ID = "4b9f6c1e-2a57-4d0b-9a39-0d5c7e8f1a23";

// Accepts TCP connections and answers them in plain text, as a server that speaks no TLS.
class PlainTextListener {
 public:
  // Binds loopback port 0 so the kernel picks a free port, which getsockname then reads back; the
  // accept thread starts only once port_ is known.
  PlainTextListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Each poll waits at most 50 ms, so the loop sees stop_ within about that time and the
    // destructor's join does not hang.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int connection = accept(fd_, nullptr, nullptr);
        if (connection < 0) continue;
        // An HTTP/1.1 reply with no TLS record around it, so a client expecting a TLS handshake
        // gets bytes it cannot use; the connection is closed right after.
        constexpr std::string_view REPLY = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!write(connection, REPLY.data(), REPLY.size());
        close(connection);
      }
    });
  }
  // stop_ is set before join so the thread leaves its loop; fd_ is closed only after join, so the
  // thread never polls a closed descriptor.
  ~PlainTextListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on one thread while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CorvaneClientTest : public ::testing::Test {
 protected:
  // The token cache then reads time from this test's ManualClock, so only clock.advance ages its
  // entries; TearDown puts the system steady clock back for whatever runs next.
  void SetUp() override { GET_JWT().set_clock(clock.clock()); }
  void TearDown() override { GET_JWT().set_clock(sync::system_steady_clock()); }

  // An empty url means the fake backend's own url; tests pass another one to aim the client at a
  // relay, a closed port or a listener.
  PeltoSettings settings(std::string url = {}) const {
    PeltoSettings s;
    s.system_id = SystemId{"user-id", "user-local-id", AGENT_ID, "workstation-id"};
    s.api_url = url.empty() ? backend.url() : std::move(url);
    return s;
  }

  // create only opens the channel and sends nothing; a failed create throws so no test reads an
  // empty optional.
  CorvaneClient connected(const std::string& api_key = "api-key") const {
    auto client = CorvaneClient::create(api_key, settings());
    if (!client) throw std::runtime_error("no connection to the fake backend");
    return *client;
  }

  // authenticate returns a copy that holds the token, or none when the exchange failed; the
  // connected client itself is dropped.
  CorvaneClient authenticated(const std::string& api_key = "api-key") const {
    return connected(api_key).authenticate(settings());
  }

  // The count of token exchanges that reached the fake, which tells a cache hit (unchanged) from a
  // miss (plus one).
  std::size_t authentications() const { return backend.count(BackendCall::Authenticate); }

  testing::ManualClock clock;
  FakeBackend backend;
};

::corvane::Organization sample_organization() {
  ::corvane::Organization organization;
  // The tree holds a team with no name (t-2) and a structure with no teams (s-2), the cases the
  // JSON test expects to come out as "" and [].
  organization.set_id("org-1");
  organization.set_name("Acme");
  auto* sales = organization.add_structures();
  sales->set_id("s-1");
  sales->set_name("Sales");
  auto* north = sales->add_teams();
  north->set_id("t-1");
  north->set_name("North");
  auto* unnamed = sales->add_teams();
  unnamed->set_id("t-2");
  auto* empty = organization.add_structures();
  empty->set_id("s-2");
  empty->set_name("Support");
  return organization;
}

// Checks that connecting calls nothing, that authenticate leaves the client it was called on
// without a token, and that its copy shares the same channel.
TEST_F(CorvaneClientTest, TokenExchangeSendsTheKeyAndAgentIdWithoutMetadataOfOurs) {
  testing::LogCapture log;
  const auto client = connected("key-123");
  EXPECT_TRUE(backend.calls().empty()) << "connecting alone calls nothing";
  EXPECT_FALSE(client.jwt.has_value());
  EXPECT_EQ(client.agent_id, AGENT_ID);
  EXPECT_EQ(client.api_key, "key-123");

  const auto authenticated = client.authenticate(settings());
  EXPECT_EQ(authenticated.jwt, std::optional<std::string>(FakeBackend::DEFAULT_TOKEN));
  EXPECT_FALSE(client.jwt.has_value()) << "the client it was called on keeps no token";
  EXPECT_EQ(authenticated.client.channel, client.client.channel) << "the copy shares the channel";

  const auto calls = backend.calls(BackendCall::Authenticate);
  ASSERT_EQ(calls.size(), 1u);
  const auto request = calls[0].request_as<::corvane::AuthenticateRequest>();
  EXPECT_EQ(request.api_key(), "key-123");
  EXPECT_EQ(request.agent_id(), AGENT_ID);
  // The token exchange runs before any token exists, so it must carry no access_token entry at
  // all.
  EXPECT_TRUE(calls[0].metadata_values("access_token").empty());
  EXPECT_THAT(log.records(), ElementsAre("INFO pelto::backends::corvane Authentication - Requesting JWT token"));
}

TEST_F(CorvaneClientTest, CallCarriesExactlyOneAccessTokenEntryAndGivesTheListInOrder) {
  // From here the fake hands out this token, and the call below must carry it as its single
  // access_token value.
  backend.set_token("tok-abc.123");
  ::corvane::GetMonitoredApplicationResponse response;
  auto* editor = response.add_monitored_applications();
  editor->set_id("app-1");
  for (const char* name : {"code", "Code Helper", "code-insiders"}) editor->add_executable_name(name);
  response.add_monitored_applications()->set_id("app-2");
  backend.set_answer(BackendCall::GetMonitoredApplications, Answer::with(response));

  const auto list = authenticated().get_monitored_applications("team-7");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id(), "app-1");
  // The executable names must come back in the order the server listed them.
  EXPECT_THAT((*list)[0].executable_name(), ElementsAre("code", "Code Helper", "code-insiders"));
  EXPECT_EQ((*list)[1].id(), "app-2");

  const auto calls = backend.calls(BackendCall::GetMonitoredApplications);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_as<::corvane::GetMonitoredApplicationRequest>().team_id(), "team-7");
  EXPECT_THAT(calls[0].metadata_values("access_token"), ElementsAre("tok-abc.123"));
}

// With no answer set for the call, the response lists no applications, and the client turns that
// into an empty list, not an error.
TEST_F(CorvaneClientTest, EmptyMonitoredApplicationsResponseIsAnEmptyList) {
  const auto list = authenticated().get_monitored_applications("team-7");
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST_F(CorvaneClientTest, GetOrganizationGivesTheTreeAndFailsWithoutOne) {
  const auto client = authenticated();
  // No organization is set in the fake's answer yet, so the response holds none and the call fails
  // with MISSING_ORGANIZATION.
  EXPECT_EQ(client.get_organization(), fail(MISSING_ORGANIZATION));

  ::corvane::GetOrganizationResponse response;
  *response.mutable_organization() = sample_organization();
  backend.set_answer(BackendCall::GetOrganization, Answer::with(response));
  const auto organization = client.get_organization();
  ASSERT_TRUE(organization.has_value()) << organization.error();
  // Comparing serialized bytes compares the whole tree, including the nameless team and the
  // structure without teams.
  EXPECT_EQ(organization->SerializeAsString(), sample_organization().SerializeAsString());
}

// The error is "Request failed. " followed by the server's message unchanged, quotes included; an
// UNAVAILABLE status sent by the server is not reported as SERVICE_NOT_READY.
TEST_F(CorvaneClientTest, ServerStatusBecomesRequestFailedWithItsMessage) {
  backend.set_answer(BackendCall::GetOrganization,
                     Answer::failure(grpc::StatusCode::PERMISSION_DENIED, "team \"north\" is closed"));
  backend.set_answer(BackendCall::GetMonitoredApplications, Answer::failure(grpc::StatusCode::UNAVAILABLE, "busy"));
  const auto client = authenticated();
  EXPECT_EQ(client.get_organization(), fail("Request failed. team \"north\" is closed"));
  EXPECT_EQ(client.get_monitored_applications("t"), fail("Request failed. busy"))
      << "a status the server sends on a ready channel is not a readiness failure";
}

TEST_F(CorvaneClientTest, ResponseThatCannotBeDecodedFailsTheCall) {
  // An organisation whose name is the byte 0xFF: a string field that is not UTF-8.
  const std::string organization = "\x0a\x03\x12\x01\xff";
  // Answer::raw sends the bytes as the response body without parsing them, so decoding fails
  // inside the client; only the REQUEST_FAILED prefix is checked.
  backend.set_answer(BackendCall::GetOrganization, Answer::raw(organization));
  const auto result = authenticated().get_organization();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith(REQUEST_FAILED));
}

TEST_F(CorvaneClientTest, UnknownFieldInTheTokenResponseIsSkipped) {
  ::corvane::AuthenticateResponse response;
  response.set_token("tok");
  // Field 7, varint 1: not in the schema.
  backend.set_answer(BackendCall::Authenticate, Answer::raw(response.SerializeAsString() + "\x38\x01"));
  // The token still arrives, so an unknown field in the response does not make decoding fail.
  EXPECT_EQ(authenticated().jwt, std::optional<std::string>("tok"));
}

// An empty string counts as usable metadata, so it is cached, sent as one empty access_token
// value, and served from the cache to a fresh client.
TEST_F(CorvaneClientTest, EmptyTokenIsCachedAndSentAsAnEmptyValue) {
  backend.set_token("");
  const auto client = authenticated();
  ASSERT_EQ(client.jwt, std::optional<std::string>(""));
  ASSERT_TRUE(client.get_monitored_applications("t").has_value());
  EXPECT_THAT(backend.calls(BackendCall::GetMonitoredApplications)[0].metadata_values("access_token"),
              ElementsAre(""));

  EXPECT_EQ(connected().authenticate(settings()).jwt, std::optional<std::string>(""));
  EXPECT_EQ(authentications(), 1u) << "the empty token came from the cache";
}

// Kept, such a token would fail every call for the cache's 12 hours without anything reaching the backend.
TEST_F(CorvaneClientTest, TokenThatMetadataCannotCarryIsAFailedAuthenticationToldOnce) {
  // The token ends in a newline, which metadata cannot carry, so each of the three operations
  // authenticates and gets no token; the error is logged only once.
  testing::LogCapture log;
  backend.set_token("tok-abc.123\n");
  for (int operation = 0; operation < 3; ++operation) {
    const auto client = authenticated();
    EXPECT_FALSE(client.jwt.has_value());
    EXPECT_EQ(client.get_organization(), fail(FAILED_TO_GET_AUTHENTICATED_CLIENT));
  }
  EXPECT_EQ(authentications(), 3u) << "nothing was cached: each operation authenticates again";
  EXPECT_EQ(backend.count(BackendCall::GetOrganization), 0u);
  // Offset 11: "tok-abc.123" fills indices 0 to 10, so the newline sits at index 11.
  EXPECT_EQ(log.count("ERROR pelto::backends::corvane Authentication - The token received holds the byte 0x0a at "
                      "offset 11, which no call can carry; it is not used."),
            1u)
      << ::testing::PrintToString(log.records());

  // The backend mends its answer: the next operation gets through, and a later fault is told again.
  backend.set_token("tok-abc.123");
  const auto client = authenticated();
  ASSERT_EQ(client.jwt, std::optional<std::string>("tok-abc.123"));
  EXPECT_TRUE(client.get_monitored_applications("t").has_value());
  // After the good token, a new bad one is told again, which brings the ERROR count to 2;
  // "other-key" forms a new cache key, so the cached good token cannot answer it.
  backend.set_token("tab\there");
  EXPECT_FALSE(authenticated("other-key").jwt.has_value());
  EXPECT_EQ(log.count("ERROR"), 2u);

  // Every byte that gRPC cannot carry is refused alike, and none stands in for a token in the cache.
  const std::string unusable[] = {"caf\xc3\xa9", "del\x7f", std::string("nul\0x", 5), "cr\r"};
  for (const auto& token : unusable) {
    backend.set_token(token);
    // The key is built from the array index, "key-0" to "key-3", so each bad token needs a fresh
    // exchange and cannot be served from an earlier entry.
    const std::string key = "key-" + std::to_string(&token - unusable);
    EXPECT_FALSE(authenticated(key).jwt.has_value()) << token;
    EXPECT_FALSE(GET_JWT().get_with_expiry(JwtKey{backend.url(), AGENT_ID, key}).has_value());
  }
}

// An expired token still held stands in when its refresh brings one that cannot be sent.
TEST_F(CorvaneClientTest, ExpiredTokenStandsInWhenTheRefreshBringsOneThatCannotBeSent) {
  backend.set_token("tok-abc.123");
  ASSERT_EQ(authenticated().jwt, std::optional<std::string>("tok-abc.123"));
  // Advancing by exactly JWT_CACHE_LIFESPAN expires the entry, as the 43200-second test shows, so
  // the next authenticate refreshes; the refresh returns an unusable token and the expired one is
  // used.
  clock.advance(JWT_CACHE_LIFESPAN);
  backend.set_token("new\n");
  const auto client = authenticated();
  EXPECT_EQ(client.jwt, std::optional<std::string>("tok-abc.123"));
  EXPECT_TRUE(client.get_monitored_applications("t").has_value());
  EXPECT_EQ(authentications(), 2u);
}

TEST_F(CorvaneClientTest, PrintableTokenIsSentUnchanged) {
  // Printable ASCII with leading and trailing spaces, quotes and a backslash must reach the
  // backend with no trimming or escaping.
  const std::string token = " Bearer-like ~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|} ";
  backend.set_token(token);
  ASSERT_TRUE(authenticated().get_monitored_applications("t").has_value());
  EXPECT_THAT(backend.calls(BackendCall::GetMonitoredApplications)[0].metadata_values("access_token"),
              ElementsAre(token));
}

// A client that never authenticated fails before sending, and get_authenticated_request gives
// nullptr rather than a request without a token.
TEST_F(CorvaneClientTest, ClientWithoutTokenSendsNothing) {
  const auto client = connected();
  EXPECT_EQ(client.get_organization(), fail(FAILED_TO_GET_AUTHENTICATED_CLIENT));
  EXPECT_EQ(client.get_authenticated_request(::corvane::GetOrganizationRequest()), nullptr);
  EXPECT_TRUE(backend.calls().empty());
}

// The fake shuts down after authentication, so the call fails because the channel is not ready;
// this yields the SERVICE_NOT_READY text, unlike a status the server sends.
TEST_F(CorvaneClientTest, CallOnAChannelWhoseBackendIsGoneIsNotReady) {
  const auto client = authenticated();
  backend.shutdown();
  const auto result = client.get_organization();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith(std::string(REQUEST_FAILED) + SERVICE_NOT_READY));
}

TEST_F(CorvaneClientTest, FailedAuthenticationGivesAClientWithoutTokenAndLogsNothing) {
  backend.set_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "bad key"));
  const auto client = connected();
  // Capture starts after connected(), so only lines from authenticate are counted: a failed
  // exchange adds nothing beyond the INFO line.
  testing::LogCapture log;
  const auto authenticated = client.authenticate(settings());
  EXPECT_FALSE(authenticated.jwt.has_value());
  EXPECT_EQ(authenticated.client.channel, client.client.channel);
  EXPECT_THAT(log.records(), ElementsAre("INFO pelto::backends::corvane Authentication - Requesting JWT token"));
  // get_jwt_no_cache goes around the cache and still fails with FAILED_TO_GET_JWT.
  EXPECT_EQ(get_jwt_no_cache(backend.url(), AGENT_ID, "api-key"), fail(FAILED_TO_GET_JWT));
}

// The entry is fresh while its age is under 43200 s: at 43199 s "first" is still served, and at
// 43200 s it expires and "second" is fetched.
TEST_F(CorvaneClientTest, TokenIsServedFromTheCacheUntil43200Seconds) {
  backend.set_token("first");
  EXPECT_EQ(authenticated().jwt, std::optional<std::string>("first"));
  backend.set_token("second");

  clock.advance(43'199s);
  EXPECT_EQ(authenticated().jwt, std::optional<std::string>("first"));
  EXPECT_EQ(authentications(), 1u);

  clock.advance(1s);
  EXPECT_EQ(authenticated().jwt, std::optional<std::string>("second"));
  EXPECT_EQ(authentications(), 2u);
}

// At 43200 s the refresh fails, so "old" is stored again with a new time; 43199 s later it is
// still fresh, and 1 s after that the exchange runs again and gets "new".
TEST_F(CorvaneClientTest, FailedRefreshKeepsTheExpiredTokenForAnother43200Seconds) {
  backend.set_token("old");
  ASSERT_EQ(authenticated().jwt, std::optional<std::string>("old"));
  backend.set_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAVAILABLE, "down"));

  clock.advance(43'200s);
  EXPECT_EQ(authenticated().jwt, std::optional<std::string>("old"));
  EXPECT_EQ(authentications(), 2u);

  clock.advance(43'199s);
  EXPECT_EQ(authenticated().jwt, std::optional<std::string>("old"));
  EXPECT_EQ(authentications(), 2u) << "the re-stored token counts as fresh";

  backend.set_token("new");
  clock.advance(1s);
  EXPECT_EQ(authenticated().jwt, std::optional<std::string>("new"));
  EXPECT_EQ(authentications(), 3u);
}

TEST_F(CorvaneClientTest, FirstFailureStoresNothingAndTheNextAuthenticationAsksAgain) {
  // queue_answer covers only the next exchange, so the first one fails, stores nothing, and the
  // second one asks the fake again and gets the default token.
  backend.queue_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "no"));
  const auto client = connected();
  EXPECT_FALSE(client.authenticate(settings()).jwt.has_value());
  EXPECT_EQ(client.authenticate(settings()).jwt, std::optional<std::string>(FakeBackend::DEFAULT_TOKEN));
  EXPECT_EQ(authentications(), 2u);
}

TEST_F(CorvaneClientTest, EachOfTheThreeKeyTextsMakesAnEntryOfItsOwn) {
  const std::string url = backend.url();
  // Reaches the same fake by its IP address; the url text differs, so it makes a separate cache
  // entry.
  const std::string same_backend_by_address = "https://127.0.0.1:" + std::to_string(backend.port());
  const JwtKey keys[] = {
      {url, AGENT_ID, "key"},
      {same_backend_by_address, AGENT_ID, "key"},
      {url, "another-agent", "key"},
      {url, AGENT_ID, "another-key"},
  };
  // The first pass makes one exchange per key, 4 in all; the second pass makes none, so each of
  // the four was cached on its own.
  for (const auto& [u, agent, key] : keys) ASSERT_TRUE(get_jwt(u, agent, key).has_value()) << u;
  EXPECT_EQ(authentications(), 4u);
  for (const auto& [u, agent, key] : keys) ASSERT_TRUE(get_jwt(u, agent, key).has_value()) << u;
  EXPECT_EQ(authentications(), 4u);
}

TEST_F(CorvaneClientTest, ConcurrentMissesEachCallAndTheLastStoreWins) {
  ::corvane::AuthenticateResponse slow;
  slow.set_token("slow");
  ::corvane::AuthenticateResponse quick;
  quick.set_token("quick");
  // The first exchange answers "slow" after 800 ms and the second answers "quick" at once.
  backend.queue_answer(BackendCall::Authenticate, Answer::with(slow, 800ms));
  backend.queue_answer(BackendCall::Authenticate, Answer::with(quick));

  const auto client = connected();
  std::optional<std::string> first;
  std::thread slow_caller([&] { first = client.authenticate(settings()).jwt; });
  // Waiting until the slow exchange reaches the fake makes the second authenticate a cache miss
  // too, not a wait on the first.
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::Authenticate, 1, 5s));
  const auto second = client.authenticate(settings()).jwt;
  slow_caller.join();

  EXPECT_EQ(first, std::optional<std::string>("slow"));
  EXPECT_EQ(second, std::optional<std::string>("quick"));
  EXPECT_EQ(authentications(), 2u);
  // "slow" was stored last, after "quick", so the cache now serves it with no third exchange.
  EXPECT_EQ(client.authenticate(settings()).jwt, std::optional<std::string>("slow"));
  EXPECT_EQ(authentications(), 2u);
}

TEST_F(CorvaneClientTest, UnreachableEndpointGivesNoClientAndOneErrorLine) {
  PlainTextListener plain_text;
  // Four failures: a closed port, a listener without TLS, http against the fake's port, and port
  // 99999, which is above 65535.
  const std::string endpoints[] = {
      "https://127.0.0.1:" + std::to_string(closed_port()),
      "https://localhost:" + std::to_string(plain_text.port()),
      "http://localhost:" + std::to_string(backend.port()),
      "https://localhost:99999",
  };
  for (const auto& endpoint : endpoints) {
    testing::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    // Each one must fail within 10 s and log exactly one ConnectionError line that begins with its
    // endpoint.
    EXPECT_FALSE(CorvaneClient::create("api-key", settings(endpoint)).has_value()) << endpoint;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << endpoint;
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << endpoint;
    EXPECT_THAT(records[0], StartsWith("ERROR pelto::backends::corvane ConnectionError { endpoint: \"" + endpoint));
    EXPECT_EQ(get_jwt(endpoint, AGENT_ID, "api-key"), fail(FAILED_TO_GET_JWT)) << endpoint;
  }
  // None of the four endpoints reached the fake, including the http one on its port.
  EXPECT_TRUE(backend.calls().empty());
}

// Deadlines short enough for a test, keep-alive pings too slow to matter before them.
BackendTimeouts short_deadlines() {
  // Only the three call deadlines are shortened; the other timeouts keep their defaults.
  BackendTimeouts t;
  t.authenticate = 300ms;
  t.interactive_call = 300ms;
  t.report_call = 300ms;
  return t;
}

TEST_F(CorvaneClientTest, CallsHeldPastTheirDeadlineFailLikeAnyFailedCall) {
  const auto client = authenticated();
  // Deadlines are shortened after authenticated(), so the token exchange ran with the normal ones.
  const testing::ScopedBackendTimeouts deadlines(short_deadlines());
  // Needed only as an argument to add_workstation_installed_app.
  const services::Configuration configuration{.api_key = "api-key", .structure = "s", .team = "t", .managed = false};
  struct Case {
    BackendCall call;
    std::function<Result<void>()> operation;
  };
  const Case cases[] = {
      {BackendCall::GetMonitoredApplications, [&] { return client.get_monitored_applications("t").map([](auto&&) {}); }},
      {BackendCall::GetOrganization, [&] { return client.get_organization().map([](auto&&) {}); }},
      {BackendCall::AddDesktopApplicationUsage,
       [&] { return client.add_desktop_application_usage(settings(), {}, "s", "t", {}, std::nullopt); }},
      {BackendCall::AddWorkstationInstalledApplications,
       [&] { return client.add_workstation_installed_app(configuration, settings(), {}); }},
      {BackendCall::AddWorkstationConfiguration, [&] { return client.add_workstation_configuration({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::call_name(c.call));
    // A held answer never replies, so the 300 ms deadline alone ends the call.
    backend.set_answer(c.call, Answer::held());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.operation(), fail("Request failed. Deadline Exceeded"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(client.needs_renewal()) << "a long-kept client is replaced after this";
    // One call counted means the failure came with no retry.
    EXPECT_EQ(backend.count(c.call), 1u);
  }
}

TEST_F(CorvaneClientTest, HeldAuthenticationGivesNoTokenInTimeAndStoresNothing) {
  backend.queue_answer(BackendCall::Authenticate, Answer::held());
  const auto client = connected();
  // Applied after connected(), so only the exchange gets the 300 ms limit.
  const testing::ScopedBackendTimeouts deadlines(short_deadlines());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.authenticate(settings()).jwt.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The usual timeouts come back, and the queued held answer is used up, so the next exchange
  // succeeds; 2 exchanges means the failure was not cached.
  deadlines.restore();
  EXPECT_EQ(client.authenticate(settings()).jwt, std::optional<std::string>(FakeBackend::DEFAULT_TOKEN));
  EXPECT_EQ(authentications(), 2u);
}

TEST_F(CorvaneClientTest, FrozenConnectionIsFoundByItsPingsAndTheClientWorksOnceReleased) {
  // The call's own deadline is far off: the keep-alive ping that gets no answer is what gives up.
  BackendTimeouts t;
  t.interactive_call = 60s;
  t.keepalive_time = 200ms;
  t.keepalive_timeout = 1s;
  const testing::ScopedBackendTimeouts timeouts(t);
  // The relay passes bytes between client and fake until it is frozen, and it counts the
  // connections it accepts.
  testing::TcpRelay relay(backend.port());
  const std::string url = "https://localhost:" + std::to_string(relay.port());
  // Connect and authenticate both use the relay url, so the token goes under a cache key for that
  // url.
  const auto client = CorvaneClient::create("api-key", settings(url))->authenticate(settings(url));
  ASSERT_TRUE(client.jwt.has_value());
  ASSERT_TRUE(client.get_monitored_applications("t").has_value());

  relay.freeze();
  const auto started = std::chrono::steady_clock::now();
  const auto frozen = client.get_monitored_applications("t");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(frozen.has_value());
  EXPECT_THAT(frozen.error(), StartsWith(REQUEST_FAILED));
  // The result must differ from the deadline text, so the failure came from the keep-alive check,
  // not from the 60 s deadline.
  EXPECT_NE(frozen.error(), "Request failed. Deadline Exceeded");

  // The dead connection is given up; the next call, after the relay passes bytes again, makes a new one.
  const auto given_up = [&] { return client.client.channel->GetState(false) != GRPC_CHANNEL_READY; };
  EXPECT_TRUE(testing::poll_until(given_up, 10s, 10ms));
  relay.release();
  const auto again = client.get_monitored_applications("t");
  EXPECT_TRUE(again.has_value()) << again.error();
  // At least three connections: the first authentication, the client's connection, and a new one
  // after the release.
  EXPECT_GE(relay.accepted(), 3) << "the first authentication, the client's connection and a new one";
}

TEST_F(CorvaneClientTest, LongHeldCallDrawsNoTooManyPingsFromADefaultServer) {
  // The fake backend is a gRPC server with the default ping policy: it answers a third ping that comes
  // without data of its own in between with GOAWAY "too_many_pings". gRPC spaces a client's pings at least
  // a second apart, so a call held for 5 s would send five of them.
  BackendTimeouts t;
  // A 5 s deadline with 100 ms keep-alive; the call must end with the plain deadline text, with no
  // GOAWAY error from the server first.
  t.interactive_call = 5s;
  t.keepalive_time = 100ms;
  const testing::ScopedBackendTimeouts timeouts(t);
  const auto client = authenticated();
  backend.set_answer(BackendCall::GetOrganization, Answer::held());
  const auto organization = client.get_organization();
  ASSERT_FALSE(organization.has_value());
  EXPECT_EQ(organization.error(), "Request failed. Deadline Exceeded");
}

// The frozen relay accepts TCP but passes no bytes, so the TLS handshake never ends; the 300 ms
// connect timeout must end create within 10 s.
TEST_F(CorvaneClientTest, HandshakeThatNeverEndsGivesNoClientAtTheConnectTimeout) {
  BackendTimeouts t;
  t.connect = 300ms;
  const testing::ScopedBackendTimeouts timeouts(t);
  testing::TcpRelay relay(backend.port());
  relay.freeze();
  const std::string url = "https://localhost:" + std::to_string(relay.port());
  testing::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(CorvaneClient::create("api-key", settings(url)).has_value());
  EXPECT_EQ(get_jwt(url, AGENT_ID, "api-key"), fail(FAILED_TO_GET_JWT));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // create and get_jwt together leave one log line.
  ASSERT_EQ(log.records().size(), 1u) << ::testing::PrintToString(log.records());
  EXPECT_THAT(log.records()[0], StartsWith("ERROR pelto::backends::corvane ConnectionError { endpoint: \"" + url));
  EXPECT_TRUE(backend.calls().empty());
}

// The last sends of an ending set: whatever the timeouts, the connection, the token exchange and the call end
// by the deadline of the scope, on its thread only; an inner scope cannot move it later.
TEST_F(CorvaneClientTest, CallsOfAThreadEndByTheDeadlineOfItsScope) {
  const auto client = authenticated();
  // Runs work and reports whether it took less than limit.
  const auto within = [](std::chrono::milliseconds limit, const std::function<void()>& work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - started < limit;
  };
  backend.set_answer(BackendCall::AddWorkstationConfiguration, Answer::held());
  {
    const CallsEndBy bounded(std::chrono::steady_clock::now() + 300ms);
    // The inner scope asks for 60 s, but the outer 300 ms bound still holds, so the held report
    // call ends within 3 s.
    const CallsEndBy later(std::chrono::steady_clock::now() + 60s);
    EXPECT_TRUE(within(3s, [&] {
      EXPECT_EQ(client.add_workstation_configuration({}), fail("Request failed. Deadline Exceeded"));
    })) << "the report call waited for its own deadline of a minute";
    // Another thread keeps its own deadlines.
    std::thread([&] {
      // The other thread's deadline of an hour is not cut by this thread's scope.
      EXPECT_GT(bounded_deadline(std::chrono::system_clock::now() + 1h), std::chrono::system_clock::now() + 59min);
    }).join();
  }
  // Once the scope closes, deadlines on this thread are no longer cut short.
  EXPECT_GT(bounded_deadline(std::chrono::system_clock::now() + 1h), std::chrono::system_clock::now() + 59min)
      << "the scope's deadline outlived it";

  // The next exchange is held, and the relay is frozen, so both steps below would wait on their
  // own timeouts without the bound.
  backend.queue_answer(BackendCall::Authenticate, Answer::held());
  testing::TcpRelay relay(backend.port());
  relay.freeze();
  const std::string frozen = "https://localhost:" + std::to_string(relay.port());
  const CallsEndBy bounded(std::chrono::steady_clock::now() + 300ms);
  EXPECT_TRUE(within(3s, [&] { EXPECT_FALSE(CorvaneClient::create("api-key", settings(frozen)).has_value()); }))
      << "the connection waited for its own timeout";
  EXPECT_TRUE(within(3s, [&] {
    EXPECT_EQ(get_jwt_no_cache(backend.url(), AGENT_ID, "api-key"), fail(FAILED_TO_GET_JWT));
  })) << "the token exchange waited for its own deadline";
}

// An UNAUTHENTICATED reply to a call marks the client for renewal and removes its token from the
// cache without authenticating; the next authenticate exchanges once and caches "renewed".
TEST_F(CorvaneClientTest, RefusedTokenLeavesTheCacheAndTheNextAttemptAuthenticatesOnce) {
  backend.set_token("revoked");
  const auto client = authenticated();
  backend.set_token("renewed");
  backend.queue_answer(BackendCall::GetOrganization, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  EXPECT_EQ(client.get_organization(), fail("Request failed. expired"));
  EXPECT_TRUE(client.needs_renewal());
  EXPECT_EQ(authentications(), 1u) << "the refusal itself authenticates nothing";

  const auto renewed = connected().authenticate(settings());
  EXPECT_EQ(renewed.jwt, std::optional<std::string>("renewed"));
  EXPECT_EQ(authentications(), 2u);
  EXPECT_FALSE(renewed.needs_renewal());
  EXPECT_EQ(connected().authenticate(settings()).jwt, std::optional<std::string>("renewed"));
  EXPECT_EQ(authentications(), 2u) << "the new token is cached";

  // A token that someone stored since the refused one was handed out stays.
  GET_JWT().set(JwtKey{backend.url(), AGENT_ID, "api-key"}, "stored-since");
  backend.queue_answer(BackendCall::GetOrganization, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  EXPECT_FALSE(renewed.get_organization().has_value());
  EXPECT_EQ(connected().authenticate(settings()).jwt, std::optional<std::string>("stored-since"));
  EXPECT_EQ(authentications(), 2u);
}

TEST(MetadataValue, OnlyPrintableAsciiIsUsable) {
  struct Case {
    std::string value;
    bool usable;
  };
  // Usable means bytes 0x20 to 0x7E, plus the empty string; tab, LF, CR, 0x1F, DEL, bytes of 0x80
  // and above, and NUL are refused.
  const Case cases[] = {
      {"", true},           {" ~", true},          {"abc.DEF-123_", true}, {"a\tb", false}, {"a\nb", false},
      {"a\rb", false},      {"\x1f", false},       {"\x7f", false},        {"\x80", false}, {"\xff", false},
      {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CorvaneClient::is_valid_metadata_value(c.value), c.usable) << c.value;
}

TEST(OrganizationJson, EveryKeyIsPresentAndListsKeepTheirOrder) {
  // Every key is written even when empty: the nameless team gets "name": "" and a structure
  // without teams gets "teams": [].
  EXPECT_EQ(organization_to_json(sample_organization()), nlohmann::json::parse(R"({
    "id": "org-1", "name": "Acme",
    "structures": [
      {"id": "s-1", "name": "Sales", "teams": [{"id": "t-1", "name": "North"}, {"id": "t-2", "name": ""}]},
      {"id": "s-2", "name": "Support", "teams": []}
    ]})"));

  ::corvane::Organization bare;
  bare.set_id("org-2");
  bare.set_name("Solo");
  // Comparing dump() checks the exact text, so an empty organization still yields all three keys,
  // with an empty structures list.
  EXPECT_EQ(organization_to_json(bare).dump(), R"({"id":"org-2","name":"Solo","structures":[]})");
  EXPECT_EQ(organization_to_json(::corvane::Organization()).dump(), R"({"id":"","name":"","structures":[]})");
}

}  // namespace
}  // namespace pelto::backends::corvane
