#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "corvane.grpc.pb.h"
#include "base/result.h"
#include "services/application_service.h"
#include "services/configuration_service.h"
#include "services/system_service.h"
#include "services/workstation_configuration_service.h"
#include "services/settings.h"
#include "sync/timed_cache.h"
#include "base/application_session.h"

namespace pelto::backends::corvane {

inline constexpr std::chrono::seconds JWT_CACHE_LIFESPAN{43'200};

// How long the backend may take. Connecting covers TCP, TLS and the start of HTTP/2.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds AUTHENTICATE_DEADLINE{10};
// The calls that someone waits on: the popup's organisation, the observer's monitored applications.
inline constexpr std::chrono::seconds INTERACTIVE_CALL_DEADLINE{10};
// The report calls, whose batches may be large and whose senders keep them for the next flush.
inline constexpr std::chrono::seconds REPORT_CALL_DEADLINE{60};
// Keep-alive pings only while a call waits for its answer, never on an idle connection. A default gRPC
// server counts a ping that comes less than 5 minutes after the one before, without having sent data or
// headers in between, as a strike (2 hours apart on a connection without calls), and answers the third
// strike with GOAWAY "too_many_pings"; at most one ping for each call sent keeps every connection below it.
inline constexpr std::chrono::seconds KEEPALIVE_TIME{20};
inline constexpr std::chrono::seconds KEEPALIVE_TIMEOUT{20};
inline constexpr int MAX_PINGS_WITHOUT_DATA = 1;

// The timeouts of the backend client, the constants above unless a test chose others.
struct BackendTimeouts {
  std::chrono::milliseconds connect = CONNECT_TIMEOUT;
  std::chrono::milliseconds authenticate = AUTHENTICATE_DEADLINE;
  std::chrono::milliseconds interactive_call = INTERACTIVE_CALL_DEADLINE;
  std::chrono::milliseconds report_call = REPORT_CALL_DEADLINE;
  std::chrono::milliseconds keepalive_time = KEEPALIVE_TIME;
  std::chrono::milliseconds keepalive_timeout = KEEPALIVE_TIMEOUT;
};

// The timeouts that every later channel and call takes; tests shorten them.
BackendTimeouts backend_timeouts();
void set_backend_timeouts(const BackendTimeouts& timeouts);

// While it lives, every connection and call that this thread makes is over by `deadline`, whatever its own
// timeout: for the last sends of a set of tasks, which an end waits for. Scopes nest; the earliest holds.
class CallsEndBy {
 public:
  explicit CallsEndBy(std::chrono::steady_clock::time_point deadline);
  ~CallsEndBy();
  CallsEndBy(const CallsEndBy&) = delete;
  CallsEndBy& operator=(const CallsEndBy&) = delete;

 private:
  std::optional<std::chrono::system_clock::time_point> outer_;
};

// The deadline of a connection or call of this thread that would end at `deadline`.
std::chrono::system_clock::time_point bounded_deadline(std::chrono::system_clock::time_point deadline);

inline constexpr const char* FAILED_TO_GET_JWT = "Failed to get jwt token.";
inline constexpr const char* FAILED_TO_GET_AUTHENTICATED_CLIENT = "Failed to get authenticated client.";
inline constexpr const char* REQUEST_FAILED = "Request failed. ";
inline constexpr const char* SERVICE_NOT_READY = "Service was not ready: ";
inline constexpr const char* MISSING_ORGANIZATION = "Missing organization in response.";
inline constexpr const char* NO_STRUCTURE_OR_TEAM = "Configuration names no structure or team.";

// The day of the week of the local date, asked once per usage request.
using WeekdaySource = std::function<std::chrono::weekday()>;
std::chrono::weekday local_weekday();

// Endpoint URL, agent id, API key.
using JwtKey = std::tuple<std::string, std::string, std::string>;
using JwtCache = sync::TimedCache<JwtKey, std::string>;

// The process-wide token cache, made on first use.
JwtCache& GET_JWT();

// The generated unary client of corvane.PeltoService with the channel it runs on; copies share both.
struct PeltoServiceClient {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<::corvane::PeltoService::Stub> stub;
};

// A request message with the call context that carries the token.
template <class Request>
struct AuthenticatedRequest {
  grpc::ClientContext context;
  Request message;
};

// A generated stub method of one unary call.
template <class Request, class Response>
using UnaryMethod = grpc::Status (::corvane::PeltoService::Stub::*)(grpc::ClientContext*, const Request&, Response*);

// A backend client: the channel, the agent id, the API key and, once authenticated, the token.
struct CorvaneClient {
  PeltoServiceClient client;
  std::string agent_id;
  std::string api_key;
  std::optional<std::string> jwt;
  // The endpoint whose token cache entry the token came from.
  std::string api_url;
  // Set once a call on this value outlived its deadline, found its connection gone or had its token
  // refused; shared by copies, new for each value that authenticate() makes.
  std::shared_ptr<std::atomic<bool>> spent = std::make_shared<std::atomic<bool>>(false);

  // A long-kept client is replaced by a new one once this holds.
  bool needs_renewal() const { return spent->load(); }

  // Connects to the settings' endpoint at once; nothing (and an Error line) when no connection is made.
  static std::optional<CorvaneClient> create(std::string api_key, PeltoSettings settings);

  // A copy on the same channel, with a token when one could be had; never reuses the token held.
  CorvaneClient authenticate(PeltoSettings settings) const;

  // The message with the token as its one "access_token" metadata entry; nothing without a usable token.
  template <class Request>
  std::unique_ptr<AuthenticatedRequest<Request>> get_authenticated_request(Request message) const {
    if (!jwt || !is_valid_metadata_value(*jwt)) return nullptr;
    auto request = std::make_unique<AuthenticatedRequest<Request>>();
    request->context.AddMetadata("access_token", *jwt);
    request->message = std::move(message);
    return request;
  }

  // Every call operation goes through here: token, channel readiness, the deadline, the call and its error
  // texts. A token that the backend refuses leaves the token cache, so that the next attempt gets a new one.
  template <class Request, class Response>
  [[nodiscard]] Result<Response> call(UnaryMethod<Request, Response> method, Request message,
                                      std::chrono::milliseconds deadline) const {
    auto request = get_authenticated_request(std::move(message));
    if (!request) return fail(FAILED_TO_GET_AUTHENTICATED_CLIENT);
    const bool ready = wait_until_ready();
    request->context.set_deadline(bounded_deadline(std::chrono::system_clock::now() + deadline));
    Response response;
    const grpc::Status status = ((*client.stub).*method)(&request->context, request->message, &response);
    if (!status.ok()) {
      note_failure(status.error_code());
      return fail(request_failed(status, ready));
    }
    return response;
  }

  [[nodiscard]] Result<std::vector<::corvane::MonitoredApplication>> get_monitored_applications(
      std::string team_id) const;
  [[nodiscard]] Result<::corvane::Organization> get_organization() const;

  // Sends the sessions in batch order; the weekend flag comes from `today`, once for the whole request.
  [[nodiscard]] Result<void> add_desktop_application_usage(
      const PeltoSettings& settings, const services::System& system, std::string structure_id, std::string team_id,
      const std::vector<ApplicationSession>& sessions, std::optional<std::string> user_realname,
      const WeekdaySource& today = local_weekday) const;

  // Fails with NO_STRUCTURE_OR_TEAM, before anything is sent, when the configuration lacks either.
  [[nodiscard]] Result<void> add_workstation_installed_app(
      const services::Configuration& configuration, const PeltoSettings& settings,
      const std::vector<services::application_service::Application>& applications) const;

  [[nodiscard]] Result<void> add_workstation_configuration(
      const std::vector<services::WorkstationConfiguration>& configurations) const;

  // The bytes that a text metadata value can carry.
  static bool is_valid_metadata_value(std::string_view value);

 private:
  bool wait_until_ready() const;
  void note_failure(grpc::StatusCode code) const;
  static std::string request_failed(const grpc::Status& status, bool ready);
};

// The token for the key, from the cache while fresh; an expired token stands in when a refresh fails.
[[nodiscard]] Result<std::string> get_jwt(const std::string& url, const std::string& agent_id,
                                          const std::string& api_key);

// The token, always asked of the backend over a channel of its own.
[[nodiscard]] Result<std::string> get_jwt_no_cache(const std::string& url, const std::string& agent_id,
                                                   const std::string& api_key);

// The organisation tree as the page reads it: every key present, lists in order.
nlohmann::json organization_to_json(const ::corvane::Organization& organization);

}  // namespace pelto::backends::corvane
