#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <grpcpp/grpcpp.h>

#include "api/proxy/proxy_server.h"
#include "base/paths.h"
#include "base/result.h"

namespace pelto::server {

inline constexpr mode_t PROXY_FOLDER_MODE = 0700;
inline constexpr mode_t PROXY_SOCKET_MODE = 0600;

// How often a bridge that cannot start (its folder another user's, say) tries again.
inline constexpr std::chrono::seconds START_RETRY_INTERVAL{30};

// How often the bridge asks itself for a Ping, how long the answer may take, and how often a bridge that
// is not serving tries to start again.
struct SelfCheck {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  std::chrono::milliseconds deadline{std::chrono::seconds(5)};
  std::chrono::milliseconds retry{START_RETRY_INTERVAL};
};

// Makes the socket's folder the current user's alone: created when missing, and an existing one accepted
// only when it is a real directory (not a link) of this user. The error reads "Cannot use <folder>: <why>".
[[nodiscard]] Result<void> prepare_proxy_folder(const std::filesystem::path& folder);

// The extension bridge: a cleartext gRPC server on the Unix socket of `Paths::proxy_socket`.
class ExtensionServer {
 public:
  // Makes the folder ready, replaces whatever file is at the socket's place, then serves `service`.
  [[nodiscard]] static Result<std::unique_ptr<ExtensionServer>> start(
      const Paths& paths, std::shared_ptr<api::proxy::MyProxyService> service);

  ~ExtensionServer();
  ExtensionServer(const ExtensionServer&) = delete;
  ExtensionServer& operator=(const ExtensionServer&) = delete;

  // Why the server no longer answers a Ping on its socket within `deadline`; nothing when it answers, when
  // the socket's path now leads to another agent's socket, or when no descriptor is free to ask with.
  std::optional<std::string> silence(std::chrono::milliseconds deadline) const;

  // Stops serving; calls still running after a second are cancelled. The socket goes with it.
  void shutdown();

 private:
  ExtensionServer(std::shared_ptr<api::proxy::MyProxyService> service, std::unique_ptr<grpc::Server> server,
                  std::filesystem::path socket_path, struct stat socket_file)
      : service_(std::move(service)), server_(std::move(server)), socket_path_(std::move(socket_path)),
        socket_file_(socket_file) {}

  std::shared_ptr<api::proxy::MyProxyService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::filesystem::path socket_path_;
  struct stat socket_file_;
};

// Serves the bridge until `stop` is requested, starting it again whenever its self-check finds it silent
// (a passing shortage of descriptors stops gRPC's listener for good). While it cannot start, it tries again
// at every retry interval, logging each new reason once at Error, and once at Info when it serves at last.
void serve_proxy(const Paths& paths, std::shared_ptr<api::proxy::MyProxyService> service, SelfCheck check,
                 std::stop_token stop);

// Serves the bridge until the process ends.
void start_proxy_grpc_server(const Paths& paths);

// The bridge served on a detached thread of its own until the agent ends it.
class ExtensionBridge {
 public:
  static std::shared_ptr<ExtensionBridge> start(const Paths& paths);

  // Asks the server to end and remove its socket (where it is still this agent's); it is not started again.
  void stop_soon();
  // Waits for that until the deadline at most.
  void wait(std::chrono::steady_clock::time_point deadline);

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

}  // namespace pelto::server
