// Serves corvane.PeltoService over TLS on 127.0.0.1 for whole-agent tests, set up through its environment:
// FAKE_BACKEND_PORT (0 or absent: a free port) and FAKE_BACKEND_FOLDER, which receives ca.pem (the CA to trust,
// kept when the folder has one already) and calls.jsonl (one JSON line per call received, appended).
// answers.json in that folder, when present, is read at every call:
// {"Authenticate": {"response": {"token": "t"}}, "GetOrganization": {"code": 7, "message": "no"}, ...}.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "fakes/fake_backend.h"

namespace {

using pelto::testing::Answer;
using pelto::testing::BackendCall;

std::optional<Answer> answer_from_file(const std::filesystem::path& file, BackendCall call) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  try {
    const auto answers = nlohmann::json::parse(in);
    const auto name = std::string(pelto::testing::call_name(call));
    if (!answers.contains(name)) return std::nullopt;
    return pelto::testing::answer_from_json(call, answers[name]);
  } catch (const std::exception& error) {
    std::cerr << "fake-backend: cannot use " << file << ": " << error.what() << std::endl;
    return std::nullopt;
  }
}

}  // namespace

int main() {
  const char* folder_variable = std::getenv("FAKE_BACKEND_FOLDER");
  if (folder_variable == nullptr || *folder_variable == '\0') {
    std::cerr << "fake-backend: FAKE_BACKEND_FOLDER is not set" << std::endl;
    return 2;
  }
  const std::filesystem::path folder = folder_variable;
  const char* port_variable = std::getenv("FAKE_BACKEND_PORT");
  const auto port = static_cast<std::uint16_t>(port_variable ? std::strtoul(port_variable, nullptr, 10) : 0);

  // Blocked before gRPC starts its threads, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    // A backend started again in the same folder keeps its certificates, which its clients trust already.
    const pelto::testing::TestCertificates kept{folder / "ca.pem", folder / "localhost.pem", folder / "localhost.key"};
    const bool made_before = std::filesystem::exists(kept.ca_file) && std::filesystem::exists(kept.certificate_file) &&
                             std::filesystem::exists(kept.key_file);
    const auto certificates = made_before ? kept : pelto::testing::TestCertificates::make(folder);
    pelto::testing::FakeBackend backend(port, certificates);

    std::mutex journal_mutex;
    std::ofstream journal(folder / "calls.jsonl", std::ios::app);
    backend.on_call([&](const pelto::testing::RecordedCall& call) {
      std::lock_guard lock(journal_mutex);
      journal << to_json(call).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    });
    const auto answers = folder / "answers.json";
    backend.set_answer_source([answers](BackendCall call) { return answer_from_file(answers, call); });

    std::cout << "fake-backend listening on 127.0.0.1:" << backend.port() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    backend.shutdown();
  } catch (const std::exception& error) {
    std::cerr << "fake-backend: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
