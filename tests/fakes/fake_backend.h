#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

namespace pelto::testing {

// The six calls of corvane.PeltoService.
enum class BackendCall {
  Authenticate,
  GetMonitoredApplications,
  GetOrganization,
  AddDesktopApplicationUsage,
  AddWorkstationConfiguration,
  AddWorkstationInstalledApplications,
};

// "Authenticate", ...
std::string_view call_name(BackendCall call);
// "/corvane.PeltoService/Authenticate", ...
std::string call_path(BackendCall call);
std::optional<BackendCall> call_from_name(std::string_view name);

// A CA and a certificate for "localhost" and 127.0.0.1 signed by it, made with the openssl command.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path certificate_file;
  std::filesystem::path key_file;

  // Writes the files into the folder; throws when openssl fails.
  static TestCertificates make(const std::filesystem::path& folder);
  // Made once per process in a temporary folder that goes with the process.
  static const TestCertificates& shared();
};

// Points gRPC's default roots at the shared test CA. gRPC reads them once, with the first TLS channel of the
// process, so this must come before it; FakeBackend does it when it starts.
void trust_test_ca();

// How the fake answers one call. A delayed answer waits for its delay, or until the client gives the call up
// or the backend shuts down.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;  // the status message of a failure
  std::chrono::milliseconds delay{0};
  std::string response;  // wire bytes of the response message, sent as they stand; empty is all defaults

  static Answer with(const google::protobuf::Message& response, std::chrono::milliseconds delay = {});
  static Answer failure(grpc::StatusCode code, std::string message, std::chrono::milliseconds delay = {});
  // No answer at all, as a backend that hangs: the call is held until the client gives it up.
  static Answer held();
  // Bytes that need not follow the schema, for tests of the client's decoding.
  static Answer raw(std::string response_bytes);
};

// One call as the fake received it.
struct RecordedCall {
  BackendCall call;
  std::multimap<std::string, std::string> metadata;  // every entry received, gRPC's own ones included
  std::string request;                                // wire bytes of the request message

  std::vector<std::string> metadata_values(const std::string& key) const;

  template <class Message>
  Message request_as() const {
    Message message;
    message.ParseFromString(request);
    return message;
  }
};

// A backend of corvane.PeltoService over TLS on 127.0.0.1 that answers as the test says and keeps every call.
// Without an answer of the test's, Authenticate gives DEFAULT_TOKEN and every other call an empty response.
class FakeBackend {
 public:
  static constexpr const char* DEFAULT_TOKEN = "fake-token";

  // Port 0 picks a free port.
  explicit FakeBackend(std::uint16_t port = 0);
  FakeBackend(std::uint16_t port, const TestCertificates& certificates);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://localhost:PORT"
  std::string url() const;

  // The answer for every later call of this kind.
  void set_answer(BackendCall call, Answer answer);
  // Answers used once each, in order, before the standing answer.
  void queue_answer(BackendCall call, Answer answer);
  void set_token(const std::string& token);
  // Asked first at every call; an answer it gives wins over the others.
  void set_answer_source(std::function<std::optional<Answer>(BackendCall)> source);
  // Told of every call as it arrives, before it is answered.
  void on_call(std::function<void(const RecordedCall&)> observer);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(BackendCall call) const;
  std::size_t count(BackendCall call) const;
  // Waits until at least `n` calls of the kind have arrived.
  bool wait_for_calls(BackendCall call, std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving and closes the port; calls in progress are cut off after a short grace time.
  void shutdown();

  class Service;

 private:
  friend class Service;
  grpc::Status handle(BackendCall call, grpc::ServerContext& context, const google::protobuf::Message& request,
                      google::protobuf::Message& response);
  Answer next_answer(BackendCall call);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedCall> calls_;
  std::map<BackendCall, Answer> standing_;
  std::map<BackendCall, std::deque<Answer>> queued_;
  std::function<std::optional<Answer>(BackendCall)> source_;
  std::function<void(const RecordedCall&)> observer_;

  std::atomic<bool> stopping_{false};
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::uint16_t port_ = 0;
};

// The JSON line form of a call: {"call", "path", "metadata": {key: [values]}, "request": message as JSON}.
nlohmann::json to_json(const RecordedCall& call);
// An answer from {"code", "message", "delay_ms", "response": message as JSON}; every key may be left out.
// Throws on a response that does not fit the call.
Answer answer_from_json(BackendCall call, const nlohmann::json& json);

}  // namespace pelto::testing
