#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "api/proxy/proxy_server.h"
#include "paths.h"
#include "result.h"

namespace pelto::server {

inline constexpr mode_t PROXY_FOLDER_MODE = 0700;
inline constexpr mode_t PROXY_SOCKET_MODE = 0600;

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

  // Blocks until the server is shut down.
  void wait();
  void shutdown();

 private:
  ExtensionServer(std::shared_ptr<api::proxy::MyProxyService> service, std::unique_ptr<grpc::Server> server)
      : service_(std::move(service)), server_(std::move(server)) {}

  std::shared_ptr<api::proxy::MyProxyService> service_;
  std::unique_ptr<grpc::Server> server_;
};

// Serves the bridge until the process ends; when the server cannot start, logs why at Error and returns.
void start_proxy_grpc_server(const Paths& paths);

}  // namespace pelto::server
