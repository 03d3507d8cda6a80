#pragma once

#include <functional>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "extension.grpc.pb.h"
#include "base/paths.h"
#include "services/configuration_service.h"
#include "services/workstation_configuration_service.h"
#include "services/settings.h"

namespace pelto::api::proxy {

namespace proxy_service = ::io::corvane::extension;

inline constexpr const char* CONFIGURATION_UNAVAILABLE = "Failed to get agent configuration.";
inline constexpr const char* CONFIGURATION_INCOMPLETE = "Agent configuration names no structure or team.";

// Makes the workstation-configuration collector that one request builds with once.
using WorkstationServiceFactory = std::function<std::unique_ptr<services::OsWorkstationConfigurationService>(
    PeltoSettings, services::Configuration)>;

// The extension service: every call reads the configuration, the identity and the workstation anew, so
// one instance serves all connections at once.
class MyProxyService final : public proxy_service::ProxyService::Service {
 public:
  // With the machine's own workstation readers.
  explicit MyProxyService(Paths paths);
  MyProxyService(Paths paths, WorkstationServiceFactory create_workstation_service);

  grpc::Status ping(proxy_service::PingResponse& response) const;
  grpc::Status get_extension_configuration(proxy_service::GetExtensionConfigurationResponse& response) const;

  grpc::Status Ping(grpc::ServerContext* context, const proxy_service::PingRequest* request,
                    proxy_service::PingResponse* response) override;
  grpc::Status GetExtensionConfiguration(grpc::ServerContext* context,
                                         const proxy_service::GetExtensionConfigurationRequest* request,
                                         proxy_service::GetExtensionConfigurationResponse* response) override;

 private:
  Paths paths_;
  WorkstationServiceFactory create_workstation_service_;
};

}  // namespace pelto::api::proxy
