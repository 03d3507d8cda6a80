/*
 * Implements the backend client. It turns an https URL into a gRPC target, opens a TLS channel of
 * its own for each client and waits for it to connect, gets and caches tokens, and runs each unary
 * call with the token as metadata under a deadline. Process-wide timeouts sit behind a mutex and
 * are copied when each channel or call starts. A thread-local cap set by CallsEndBy bounds every
 * connect and call made on that thread. Failed calls mark the client spent, and a refused call
 * also drops its token from the cache, so a holder can replace both.
 */
#include "backends/corvane.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>

#include <grpc/compression.h>

#include "backends/report_conversions.h"
#include "base/ascii_case.h"
#include "base/debug_text.h"
#include "base/logging.h"

namespace pelto::backends::corvane {
namespace {

constexpr const char* TARGET = "pelto::backends::corvane";
constexpr std::uint16_t HTTPS_PORT = 443;

std::string connection_error(std::string_view url, std::string_view reason) {
  return DebugText("ConnectionError").text("endpoint", url).text("reason", reason).str();
}

// The gRPC target "host:port" of an https URL.
Result<std::string> channel_target(std::string_view url) {
  constexpr std::string_view SCHEME = "https://";
  const bool https = url.size() > SCHEME.size() && equal_ignoring_ascii_case(url.substr(0, SCHEME.size()), SCHEME);
  if (!https) return fail("not an https URL");
  std::string_view authority = url.substr(SCHEME.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail("user information is not supported");

  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, and only a colon right after the closing bracket
  // starts a port, so "[::1]" gives "[::1]:443".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid authority");
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Otherwise the last colon splits host from port. "h:8443" gives host "h" and port "8443", and
    // "a:b:c" fails on the port "c".
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("missing host");

  // Without a port the https default applies. Checking for at most five digits first keeps stoul
  // from throwing or overflowing: "00080" passes as 80, while 0 and 65536 are refused.
  unsigned long number = HTTPS_PORT;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid port");
    }
    number = std::stoul(std::string(port));
    if (number == 0 || number > 65535) return fail("invalid port");
  }
  return std::string(host) + ":" + std::to_string(number);
}

// Timeouts are read as a copy under this mutex whenever a channel or call starts, so a change
// affects only later ones.
std::mutex timeouts_mutex;
BackendTimeouts timeouts;

// Set only while a CallsEndBy lives on this thread; an empty value means there is no cap.
thread_local std::optional<std::chrono::system_clock::time_point> calls_end_by;

// SetInt takes an int, so 20 s becomes 20000.
int milliseconds(std::chrono::milliseconds duration) { return static_cast<int>(duration.count()); }

std::shared_ptr<grpc::Channel> new_channel(const std::string& target) {
  // The timeouts are copied once, so every option of this channel comes from the same snapshot.
  const BackendTimeouts t = backend_timeouts();
  grpc::ChannelArguments args;
  // A connection that stops answering a call fails the call and is given up, whatever the deadline.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, milliseconds(t.keepalive_time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, milliseconds(t.keepalive_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, MAX_PINGS_WITHOUT_DATA);
  // Every channel makes a connection of its own instead of sharing one with other channels to the target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Requests go uncompressed and no compressed response is accepted.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  // The answers are small: bandwidth probes (a ping after each read, then timers from 100 ms on) would size
  // receive windows for transfers that never come.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // TLS with default SslCredentialsOptions, meaning no client certificate and gRPC's default root
  // certificates.
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(grpc::SslCredentialsOptions()), args);
}

// Asks for a connection and waits until the channel is ready, has failed or the connect timeout has passed.
grpc_connectivity_state settle(grpc::Channel& channel) {
  // Any CallsEndBy on this thread caps the connect timeout as well.
  const auto deadline = bounded_deadline(std::chrono::system_clock::now() + backend_timeouts().connect);
  auto state = channel.GetState(true);
  while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    // A false return means the deadline has passed, and the state at that moment is returned as it
    // is. Otherwise the loop asks again with try_to_connect, so a channel that falls back to IDLE
    // is pushed to connect.
    if (!channel.WaitForStateChange(state, deadline)) return channel.GetState(false);
    state = channel.GetState(true);
  }
  return state;
}

// Used only in error texts; UNKNOWN covers any value outside the enum.
const char* state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// A channel to the URL, connected; the error is the connection error in debug form.
Result<std::shared_ptr<grpc::Channel>> connect(const std::string& url) {
  // A bad URL and a failed connection both come back as the ConnectionError debug text, with the
  // reason naming the cause.
  auto target = channel_target(url);
  if (!target) return fail(connection_error(url, target.error()));
  auto channel = new_channel(*target);
  const auto state = settle(*channel);
  // Any state but READY counts as failure, including a channel still CONNECTING when the deadline
  // passed; the reason then ends in, for example, "TRANSIENT_FAILURE".
  if (state != GRPC_CHANNEL_READY) {
    return fail(connection_error(url, std::string("the channel could not connect: ") + state_name(state)));
  }
  return channel;
}

}  // namespace

// Returns a copy, so the lock is released before the caller uses the values.
BackendTimeouts backend_timeouts() {
  std::lock_guard lock(timeouts_mutex);
  return timeouts;
}

void set_backend_timeouts(const BackendTimeouts& chosen) {
  std::lock_guard lock(timeouts_mutex);
  timeouts = chosen;
}

// The enclosing cap is saved so the destructor can restore it.
CallsEndBy::CallsEndBy(std::chrono::steady_clock::time_point deadline) : outer_(calls_end_by) {
  // gRPC's deadlines are on the system clock.
  const auto end = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       deadline - std::chrono::steady_clock::now());
  // The steady-clock deadline becomes now plus the time left on the system clock, so 3 s left
  // becomes now+3 s. An earlier cap from an enclosing scope still wins.
  calls_end_by = outer_ ? std::min(*outer_, end) : end;
}

// Restores the enclosing cap, or none at the outermost scope, so nested scopes must end innermost
// first.
CallsEndBy::~CallsEndBy() { calls_end_by = outer_; }

// A 10 s call under a scope that ends in 3 s gets 3 s; with no scope the deadline is unchanged.
std::chrono::system_clock::time_point bounded_deadline(std::chrono::system_clock::time_point deadline) {
  return calls_end_by ? std::min(deadline, *calls_end_by) : deadline;
}

// A function-local static, created once even when first calls arrive together. Entries live for
// JWT_CACHE_LIFESPAN, which is 12 hours.
JwtCache& GET_JWT() {
  static JwtCache cache{JWT_CACHE_LIFESPAN};
  return cache;
}

// The failure is logged here, so callers only see nullopt. The new client has no token until
// authenticate is called.
std::optional<CorvaneClient> CorvaneClient::create(std::string api_key, PeltoSettings settings) {
  auto channel = connect(settings.api_url);
  if (!channel) {
    log::error(TARGET, "{}", channel.error());
    return std::nullopt;
  }
  // Shared ownership lets every copy of the client share the stub along with the channel.
  auto stub = std::shared_ptr<::corvane::PeltoService::Stub>(::corvane::PeltoService::NewStub(*channel));
  return CorvaneClient{
      .client = PeltoServiceClient{.channel = std::move(*channel), .stub = std::move(stub)},
      .agent_id = std::move(settings.system_id.agent_id),
      .api_key = std::move(api_key),
      .jwt = std::nullopt,
      .api_url = std::move(settings.api_url),
  };
}

// The copy shares the channel and the stub but gets a new spent flag from the member initializer.
// api_url comes from the settings, the endpoint that the token was asked of.
CorvaneClient CorvaneClient::authenticate(PeltoSettings settings) const {
  auto token = get_jwt(settings.api_url, agent_id, api_key);
  CorvaneClient authenticated{
      .client = client, .agent_id = agent_id, .api_key = api_key, .jwt = std::nullopt, .api_url = settings.api_url};
  // When no token can be had, the client is still returned, with jwt left empty.
  if (token) authenticated.jwt = std::move(*token);
  return authenticated;
}

// Only UNAUTHENTICATED, DEADLINE_EXCEEDED and UNAVAILABLE mark the client spent, and the flag is
// shared by all its copies. Every other code leaves the client usable.
void CorvaneClient::note_failure(grpc::StatusCode code) const {
  switch (code) {
    case grpc::StatusCode::UNAUTHENTICATED:
      // The key is built in get_jwt's order (url, agent id, key) so that it addresses the entry
      // the token was cached under.
      if (jwt) GET_JWT().erase_if_holds(JwtKey{api_url, agent_id, api_key}, *jwt);
      spent->store(true);
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNAVAILABLE:
      spent->store(true);
      break;
    default:
      break;
  }
}

// An empty value passes; "abc" passes and "a\tb" fails.
bool CorvaneClient::is_valid_metadata_value(std::string_view value) {
  // gRPC aborts the process on any other byte in a text metadata value, tab and bytes above 0x7E included.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
  });
}

// Waits up to the connect timeout, which also makes an idle channel reconnect.
bool CorvaneClient::wait_until_ready() const { return settle(*client.channel) == GRPC_CHANNEL_READY; }

std::string CorvaneClient::request_failed(const grpc::Status& status, bool ready) {
  // A channel that is not ready fails the call at once with its connection error, before anything is sent.
  if (!ready && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    // For example, UNAVAILABLE "connect failed" on a channel that was not ready gives "Request
    // failed. Service was not ready: connect failed".
    return std::string(REQUEST_FAILED) + SERVICE_NOT_READY + status.error_message();
  }
  return std::string(REQUEST_FAILED) + status.error_message();
}

Result<std::vector<::corvane::MonitoredApplication>> CorvaneClient::get_monitored_applications(
    std::string team_id) const {
  ::corvane::GetMonitoredApplicationRequest request;
  request.set_team_id(std::move(team_id));
  return call(&::corvane::PeltoService::Stub::GetMonitoredApplications, std::move(request),
              backend_timeouts().interactive_call)
      .map([](::corvane::GetMonitoredApplicationResponse response) {
        // The repeated field is moved out into a vector in the order received.
        auto& list = *response.mutable_monitored_applications();
        return std::vector<::corvane::MonitoredApplication>(std::make_move_iterator(list.begin()),
                                                            std::make_move_iterator(list.end()));
      });
}

Result<::corvane::Organization> CorvaneClient::get_organization() const {
  auto response = call(&::corvane::PeltoService::Stub::GetOrganization, ::corvane::GetOrganizationRequest(),
                       backend_timeouts().interactive_call);
  if (!response) return fail(response.error());
  // A successful call whose response lacks the organization still fails.
  if (!response->has_organization()) return fail(MISSING_ORGANIZATION);
  return std::move(*response->mutable_organization());
}

Result<void> CorvaneClient::add_desktop_application_usage(const PeltoSettings& settings,
                                                           const services::System& system, std::string structure_id,
                                                           std::string team_id,
                                                           const std::vector<ApplicationSession>& sessions,
                                                           std::optional<std::string> user_realname,
                                                           const WeekdaySource& today) const {
  // today() is asked once, so every session in the request gets the same weekend flag.
  auto request = make_usage_request(settings, system, std::move(structure_id), std::move(team_id), sessions,
                                    user_realname, is_weekend(today()));
  // map drops the response, leaving only success or the error text.
  return call(&::corvane::PeltoService::Stub::AddDesktopApplicationUsage, std::move(request),
              backend_timeouts().report_call)
      .map([](auto&&) {});
}

Result<void> CorvaneClient::add_workstation_installed_app(
    const services::Configuration& configuration, const PeltoSettings& settings,
    const std::vector<services::application_service::Application>& applications) const {
  if (!configuration.structure || !configuration.team) return fail(NO_STRUCTURE_OR_TEAM);
  return call(&::corvane::PeltoService::Stub::AddWorkstationInstalledApplications,
              make_installed_applications_request(configuration, settings, agent_id, applications),
              backend_timeouts().report_call)
      .map([](auto&&) {});
}

Result<void> CorvaneClient::add_workstation_configuration(
    const std::vector<services::WorkstationConfiguration>& configurations) const {
  return call(&::corvane::PeltoService::Stub::AddWorkstationConfiguration,
              make_workstation_configuration_request(configurations), backend_timeouts().report_call)
      .map([](auto&&) {});
}

// tm_wday counts from 0 for Sunday to 6, the same encoding as std::chrono::weekday. localtime_r
// fills a local struct instead of shared static storage.
std::chrono::weekday local_weekday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::chrono::weekday(static_cast<unsigned>(local.tm_wday));
}

Result<std::string> get_jwt(const std::string& url, const std::string& agent_id, const std::string& api_key) {
  JwtKey key{url, agent_id, api_key};
  std::optional<std::string> fallback;
  // A fresh cached token is returned with no network call.
  if (auto entry = GET_JWT().get_with_expiry(key)) {
    if (entry->fresh) return std::move(entry->value);
    // An expired token is set aside to stand in if the refresh below fails.
    fallback = std::move(entry->value);
  }

  auto token = get_jwt_no_cache(url, agent_id, api_key);

  if (token) {
    GET_JWT().set(std::move(key), *token);
    return token;
  }
  // The stale token is written back to the cache and returned, so a backend that keeps failing
  // keeps being given the old token.
  if (fallback) {
    GET_JWT().set(std::move(key), *fallback);
    return std::move(*fallback);
  }
  return fail(FAILED_TO_GET_JWT);
}

// Opens a channel of its own on each call instead of using any client's. Both the connect and the
// call deadline honour CallsEndBy.
Result<std::string> get_jwt_no_cache(const std::string& url, const std::string& agent_id,
                                     const std::string& api_key) {
  auto channel = connect(url);
  if (!channel) return fail(FAILED_TO_GET_JWT);
  ::corvane::AuthenticateRequest request;
  request.set_api_key(api_key);
  request.set_agent_id(agent_id);
  log::info(TARGET, "Authentication - Requesting JWT token");
  auto stub = ::corvane::PeltoService::NewStub(*channel);
  grpc::ClientContext context;
  // The authenticate deadline, capped by any CallsEndBy on this thread.
  context.set_deadline(bounded_deadline(std::chrono::system_clock::now() + backend_timeouts().authenticate));
  ::corvane::AuthenticateResponse response;
  const grpc::Status status = stub->Authenticate(&context, request, &response);
  if (!status.ok()) return fail(FAILED_TO_GET_JWT);
  // A token that no call could carry is no token: kept, it would fail every call until it expired. Told once
  // for as long as the backend keeps answering so.
  static std::atomic<bool> told{false};
  const std::string& token = response.token();
  // Each byte is checked alone, so the log can name the first bad byte and its offset.
  if (const auto bad = std::find_if_not(token.begin(), token.end(),
                                        [](char c) { return CorvaneClient::is_valid_metadata_value({&c, 1}); });
      bad != token.end()) {
    // exchange lets exactly one thread log for a run of bad tokens; the reset below, after a good
    // token, lets the next bad one be logged again.
    if (!told.exchange(true)) {
      log::error(TARGET, "Authentication - The token received holds the byte 0x{:02x} at offset {}, which no call can "
                         "carry; it is not used.",
                 static_cast<unsigned char>(*bad), bad - token.begin());
    }
    return fail(FAILED_TO_GET_JWT);
  }
  told = false;
  return std::move(*response.mutable_token());
}

// Every key is present even for unset fields, which read as empty strings and empty arrays, and
// structures and teams keep the order of the message.
nlohmann::json organization_to_json(const ::corvane::Organization& organization) {
  auto structures = nlohmann::json::array();
  for (const auto& structure : organization.structures()) {
    auto teams = nlohmann::json::array();
    for (const auto& team : structure.teams()) {
      teams.push_back({{"id", team.id()}, {"name", team.name()}});
    }
    structures.push_back({{"id", structure.id()}, {"name", structure.name()}, {"teams", std::move(teams)}});
  }
  return {{"id", organization.id()}, {"name", organization.name()}, {"structures", std::move(structures)}};
}

}  // namespace pelto::backends::corvane
