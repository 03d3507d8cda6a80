/*
 * Serves corvane.PeltoService from inside a test process: a Service forwards each gRPC method to
 * FakeBackend::handle, which records the call, tells the observer, picks an answer, waits out its
 * delay and returns the answer's bytes. The answer comes from the test's source function first,
 * then from the queue for that call, then from the standing answer, and otherwise is an empty OK
 * response. TLS uses a CA and a localhost certificate made with the openssl command. mutex_ guards
 * the records, answers and hooks, and arrived_ wakes wait_for_calls. to_json and answer_from_json
 * turn calls and answers into JSON and back, for a backend driven by files.
 */
#include "fakes/fake_backend.h"

#include <stdlib.h>

#include <array>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <grpc/grpc.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include "base/child_process.h"
#include "corvane.grpc.pb.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;

// The names must match the method names of the proto service, because method_descriptor and
// call_path build lookups and paths from them.
constexpr std::array<std::pair<BackendCall, std::string_view>, 6> CALL_NAMES{{
    {BackendCall::Authenticate, "Authenticate"},
    {BackendCall::GetMonitoredApplications, "GetMonitoredApplications"},
    {BackendCall::GetOrganization, "GetOrganization"},
    {BackendCall::AddDesktopApplicationUsage, "AddDesktopApplicationUsage"},
    {BackendCall::AddWorkstationConfiguration, "AddWorkstationConfiguration"},
    {BackendCall::AddWorkstationInstalledApplications, "AddWorkstationInstalledApplications"},
}};

// Bounds how long shutdown waits for calls in progress, held ones included, before cutting them
// off.
constexpr auto SHUTDOWN_GRACE = 2s;

// The first argument names the subcommand in the error, so callers pass it first; a nonzero exit
// throws, so a failed step stops make.
void run_openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = run_process(argv);
  if (!result) throw std::runtime_error("cannot start openssl: " + result.error());
  if (result->exit_status != 0) throw std::runtime_error("openssl " + arguments.front() + " failed");
}

// Looks the method up by its full name, such as "corvane.PeltoService.GetOrganization"; a call
// missing from CALL_NAMES yields an empty name and ends in logic_error.
const google::protobuf::MethodDescriptor& method_descriptor(BackendCall call) {
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
      std::string(::corvane::PeltoService::service_full_name()) + "." + std::string(call_name(call)));
  if (method == nullptr) throw std::logic_error("unknown call");
  return *method;
}

// New() on the generated prototype gives an empty message of the descriptor's type, owned by the
// caller.
std::unique_ptr<google::protobuf::Message> new_message(const google::protobuf::Descriptor* type) {
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

}  // namespace

// A value not in CALL_NAMES gives an empty view.
std::string_view call_name(BackendCall call) {
  for (const auto& [c, name] : CALL_NAMES) {
    if (c == call) return name;
  }
  return {};
}

std::string call_path(BackendCall call) {
  return "/" + std::string(::corvane::PeltoService::service_full_name()) + "/" + std::string(call_name(call));
}

// Exact, case-sensitive match; an unknown name gives nullopt.
std::optional<BackendCall> call_from_name(std::string_view name) {
  for (const auto& [call, n] : CALL_NAMES) {
    if (n == name) return call;
  }
  return std::nullopt;
}

// Runs three steps: a self-signed CA with a P-256 key and CA extensions, then a key and signing
// request for CN=localhost, then the CA signing that request. "-nodes" leaves the keys
// unencrypted, so the server reads them without a passphrase. ca.key, the request, the extension
// file and the serial file stay in the folder.
TestCertificates TestCertificates::make(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  TestCertificates files{folder / "ca.pem", folder / "localhost.pem", folder / "localhost.key"};
  const auto ca_key = (folder / "ca.key").string();
  const auto request = (folder / "localhost.csr").string();
  const auto extensions = folder / "localhost.ext";
  const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

  std::vector<std::string> ca{"req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", ca_key, "-out", files.ca_file.string(), "-days", "30", "-subj",
                       "/CN=Corvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl(ca);

  std::vector<std::string> csr{"req"};
  csr.insert(csr.end(), ec_key.begin(), ec_key.end());
  csr.insert(csr.end(), {"-keyout", files.key_file.string(), "-out", request, "-subj", "/CN=localhost"});
  run_openssl(csr);

  // Clients check the host against subjectAltName, so both names are listed: url() connects
  // through "localhost", and the program under test listens on 127.0.0.1.
  write_file(extensions,
             "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  // "-CAserial" keeps the serial file in the folder rather than in the working directory.
  run_openssl({"x509", "-req", "-in", request, "-CA", files.ca_file.string(), "-CAkey", ca_key, "-CAcreateserial",
               "-CAserial", (folder / "ca.srl").string(), "-out", files.certificate_file.string(), "-days", "30",
               "-extfile", extensions.string()});
  return files;
}

// Function-local statics start once even when first called from several threads, so openssl runs
// once per process; the folder is declared first, so it exists before make writes into it.
const TestCertificates& TestCertificates::shared() {
  static TempDir folder;
  static const TestCertificates certificates = make(folder.path());
  return certificates;
}

void trust_test_ca() { setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", TestCertificates::shared().ca_file.c_str(), 1); }

// The message is serialized here, so later changes to it do not change the answer.
Answer Answer::with(const google::protobuf::Message& response, std::chrono::milliseconds delay) {
  return Answer{.code = grpc::StatusCode::OK, .message = {}, .delay = delay, .response = response.SerializeAsString()};
}

Answer Answer::failure(grpc::StatusCode code, std::string message, std::chrono::milliseconds delay) {
  return Answer{.code = code, .message = std::move(message), .delay = delay, .response = {}};
}

// The hour-long delay means the call in practice ends by cancellation or shutdown; should the
// delay run out, the client gets UNAVAILABLE with the message "held".
Answer Answer::held() {
  return Answer{.code = grpc::StatusCode::UNAVAILABLE, .message = "held", .delay = std::chrono::hours(1), .response = {}};
}

Answer Answer::raw(std::string response_bytes) {
  return Answer{.code = grpc::StatusCode::OK, .message = {}, .delay = {}, .response = std::move(response_bytes)};
}

// equal_range keeps equal keys in the order they were inserted; a missing key gives an empty
// vector.
std::vector<std::string> RecordedCall::metadata_values(const std::string& key) const {
  std::vector<std::string> values;
  auto [first, last] = metadata.equal_range(key);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

// Each method passes its call kind and the dereferenced arguments to handle; the backend owns this
// object through service_, so the reference outlives it.
class FakeBackend::Service final : public ::corvane::PeltoService::Service {
 public:
  explicit Service(FakeBackend& backend) : backend_(backend) {}

  grpc::Status Authenticate(grpc::ServerContext* context, const ::corvane::AuthenticateRequest* request,
                            ::corvane::AuthenticateResponse* response) override {
    return backend_.handle(BackendCall::Authenticate, *context, *request, *response);
  }
  grpc::Status GetMonitoredApplications(grpc::ServerContext* context,
                                        const ::corvane::GetMonitoredApplicationRequest* request,
                                        ::corvane::GetMonitoredApplicationResponse* response) override {
    return backend_.handle(BackendCall::GetMonitoredApplications, *context, *request, *response);
  }
  grpc::Status GetOrganization(grpc::ServerContext* context, const ::corvane::GetOrganizationRequest* request,
                               ::corvane::GetOrganizationResponse* response) override {
    return backend_.handle(BackendCall::GetOrganization, *context, *request, *response);
  }
  grpc::Status AddDesktopApplicationUsage(grpc::ServerContext* context,
                                          const ::corvane::AddDesktopApplicationUsageRequest* request,
                                          ::corvane::AddDesktopApplicationUsageResponse* response) override {
    return backend_.handle(BackendCall::AddDesktopApplicationUsage, *context, *request, *response);
  }
  grpc::Status AddWorkstationConfiguration(grpc::ServerContext* context,
                                           const ::corvane::AddWorkstationConfigurationRequest* request,
                                           ::corvane::AddWorkstationConfigurationResponse* response) override {
    return backend_.handle(BackendCall::AddWorkstationConfiguration, *context, *request, *response);
  }
  grpc::Status AddWorkstationInstalledApplications(
      grpc::ServerContext* context, const ::corvane::AddInstalledWorkstationApplicationRequest* request,
      ::corvane::AddInstalledWorkstationApplicationResponse* response) override {
    return backend_.handle(BackendCall::AddWorkstationInstalledApplications, *context, *request, *response);
  }

 private:
  FakeBackend& backend_;
};

FakeBackend::FakeBackend(std::uint16_t port) : FakeBackend(port, TestCertificates::shared()) {}

// grpc_init runs once per process and is never undone.
FakeBackend::FakeBackend(std::uint16_t port, const TestCertificates& certificates)
    : service_(std::make_unique<Service>(*this)) {
  // gRPC shuts down when its last user goes, on a thread of its own when that happens on one of gRPC's; a
  // test process that ends meanwhile tears gRPC down under that thread. So gRPC stays up until the end.
  static const bool kept_up = (grpc_init(), true);
  (void)kept_up;
  // Done before any client can open a channel in the test.
  trust_test_ca();
  ::corvane::AuthenticateResponse token;
  token.set_token(DEFAULT_TOKEN);
  // Only Authenticate has a standing answer at first; any other call falls through to Answer{}, an
  // OK status with empty bytes.
  standing_[BackendCall::Authenticate] = Answer::with(token);

  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({read_file(certificates.key_file), read_file(certificates.certificate_file)});
  // AddListeningPort writes the bound port into selected; it stays 0 when binding fails, and with
  // port 0 it gets the port the system chose.
  int selected = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls), &selected);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || selected == 0) throw std::runtime_error("fake backend cannot listen on port " + std::to_string(port));
  // Taken from selected, not from the argument, so port() and url() are right when 0 was asked
  // for.
  port_ = static_cast<std::uint16_t>(selected);
}

// shutdown returns at once when it has already run.
FakeBackend::~FakeBackend() { shutdown(); }

std::string FakeBackend::url() const { return "https://localhost:" + std::to_string(port_); }

void FakeBackend::set_answer(BackendCall call, Answer answer) {
  std::lock_guard lock(mutex_);
  standing_[call] = std::move(answer);
}

// Each call kind has its own FIFO; an answer is removed when used.
void FakeBackend::queue_answer(BackendCall call, Answer answer) {
  std::lock_guard lock(mutex_);
  queued_[call].push_back(std::move(answer));
}

void FakeBackend::set_token(const std::string& token) {
  ::corvane::AuthenticateResponse response;
  response.set_token(token);
  set_answer(BackendCall::Authenticate, Answer::with(response));
}

// handle calls the source outside mutex_, so the source may itself call set_answer or queue_answer
// without deadlock.
void FakeBackend::set_answer_source(std::function<std::optional<Answer>(BackendCall)> source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

void FakeBackend::on_call(std::function<void(const RecordedCall&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Returns a copy taken under the lock, so later calls do not change it.
std::vector<RecordedCall> FakeBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RecordedCall> FakeBackend::calls(BackendCall call) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedCall> found;
  for (const auto& recorded : calls_) {
    if (recorded.call == call) found.push_back(recorded);
  }
  return found;
}

std::size_t FakeBackend::count(BackendCall call) const { return calls(call).size(); }

// The predicate recounts under the lock at each wakeup, so calls that came before the wait count
// too; n = 0 returns true at once, and false means fewer than n arrived within the timeout.
bool FakeBackend::wait_for_calls(BackendCall call, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& recorded : calls_) seen += recorded.call == call ? 1 : 0;
    return seen >= n;
  });
}

// stopping_ is set before Shutdown so delayed handlers stop waiting and answer, rather than
// holding until the grace time runs out; Wait blocks until handlers return, and the reset makes
// later calls no-ops.
void FakeBackend::shutdown() {
  if (!server_) return;
  stopping_ = true;
  server_->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
  server_->Wait();
  server_.reset();
}

// The caller holds mutex_. A queued answer is taken out; a standing answer is copied and stays.
Answer FakeBackend::next_answer(BackendCall call) {
  if (auto it = queued_.find(call); it != queued_.end() && !it->second.empty()) {
    Answer answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
  }
  if (auto it = standing_.find(call); it != standing_.end()) return it->second;
  return Answer{};
}

grpc::Status FakeBackend::handle(BackendCall call, grpc::ServerContext& context,
                                 const google::protobuf::Message& request, google::protobuf::Message& response) {
  // The request is kept as wire bytes, so request_as and to_json can read it as any message type
  // later.
  RecordedCall recorded{call, {}, request.SerializeAsString()};
  // The keys and values are views into gRPC's buffers, so they are copied into owned strings that
  // outlive the call.
  for (const auto& [key, value] : context.client_metadata()) {
    recorded.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }

  // The hooks are copied under the lock and run without it; one replaced while a call is in
  // progress does not affect that call.
  std::function<std::optional<Answer>(BackendCall)> source;
  std::function<void(const RecordedCall&)> observer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(recorded);
    source = source_;
    observer = observer_;
  }
  // Notified after the lock is released; waiters recount under the lock.
  arrived_.notify_all();
  // The observer sees the call before the answer is chosen and before any delay.
  if (observer) observer(recorded);

  std::optional<Answer> answer = source ? source(call) : std::nullopt;
  if (!answer) {
    std::lock_guard lock(mutex_);
    answer = next_answer(call);
  }
  // Waits up to the answer's delay, checking every 5 ms and ending early when the client cancels
  // or shutdown starts; the answer is then returned either way.
  poll_until([&] { return context.IsCancelled() || stopping_; }, answer->delay, 5ms);
  // A failure sends only the status; its response bytes are ignored.
  if (answer->code != grpc::StatusCode::OK) return grpc::Status(answer->code, answer->message);

  // The bytes go out as they stand, even where they break the schema's rules (unknown tags, bad UTF-8).
  response.Clear();
  // Parsing into the unknown fields makes the bytes serialize back unchanged; an empty string
  // parses to no fields, giving a response of all defaults.
  if (!response.GetReflection()->MutableUnknownFields(&response)->ParseFromString(answer->response)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "fake backend: the answer is not a protobuf message");
  }
  return grpc::Status::OK;
}

// Parses the stored bytes as the method's input type and prints them with proto field names and
// default values, so a request reads like {"api_key": "key-1", "agent_id": "agent-1"}; if printing
// fails, "request" is null.
nlohmann::json to_json(const RecordedCall& call) {
  const auto& method = method_descriptor(call.call);
  auto request = new_message(method.input_type());
  request->ParseFromString(call.request);
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string request_json;
  if (!google::protobuf::util::MessageToJsonString(*request, &request_json, options).ok()) request_json = "null";

  nlohmann::json metadata = nlohmann::json::object();
  // operator[] on a missing key creates null, which push_back turns into an array; values keep the
  // multimap's order.
  for (const auto& [key, value] : call.metadata) metadata[key].push_back(value);
  return {{"call", call_name(call.call)},
          {"path", call_path(call.call)},
          {"metadata", std::move(metadata)},
          {"request", nlohmann::json::parse(request_json)}};
}

// Missing keys keep the defaults: code 0 (OK), an empty message, no delay, empty bytes. The code
// is cast from the integer unchecked. {"code": 7, "message": "closed"} thus gives a failure with
// that code and message, and no response.
Answer answer_from_json(BackendCall call, const nlohmann::json& json) {
  Answer answer;
  answer.code = static_cast<grpc::StatusCode>(json.value("code", 0));
  answer.message = json.value("message", std::string());
  answer.delay = std::chrono::milliseconds(json.value("delay_ms", 0));
  if (json.contains("response")) {
    auto response = new_message(method_descriptor(call).output_type());
    // Parsing through the method's output type rejects unknown field names and wrong types, which
    // then throw invalid_argument naming the call.
    const auto status = google::protobuf::util::JsonStringToMessage(json["response"].dump(), response.get());
    if (!status.ok()) {
      throw std::invalid_argument("response of " + std::string(call_name(call)) + ": " + status.ToString());
    }
    answer.response = response->SerializeAsString();
  }
  return answer;
}

}  // namespace pelto::testing
