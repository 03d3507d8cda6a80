/*
 * Serves the extension's gRPC calls. Ping only logs, while GetExtensionConfiguration reads the
 * configuration, the system ids, the settings and the workstation details anew on each call and
 * returns them in one response. The gRPC overrides ignore their context and request and forward to
 * const methods that take only the response. Because no state changes after construction,
 * concurrent calls share only the paths and the factory.
 */
#include "api/proxy/proxy_server.h"

#include "base/logging.h"
#include "services/system_service.h"

namespace pelto::api::proxy {

namespace {

constexpr const char* TARGET = "pelto::api::proxy::proxy_server";

}  // namespace

// The default factory keeps its own copy of the paths and builds a WorkstationConfigurationService
// from them on each request.
MyProxyService::MyProxyService(Paths paths)
    : MyProxyService(paths, [paths](PeltoSettings settings, services::Configuration configuration) {
        return services::WorkstationConfigurationService::create(paths, std::move(settings), std::move(configuration));
      }) {}

MyProxyService::MyProxyService(Paths paths, WorkstationServiceFactory create_workstation_service)
    : paths_(std::move(paths)), create_workstation_service_(std::move(create_workstation_service)) {}

grpc::Status MyProxyService::ping(proxy_service::PingResponse&) const {
  log::debug(TARGET, "Got a ping request from extension.");
  return grpc::Status::OK;
}

grpc::Status MyProxyService::get_extension_configuration(
    proxy_service::GetExtensionConfigurationResponse& response) const {
  log::debug(TARGET, "Got a get extension config request.");
  auto configuration = services::ConfigurationService(paths_).read_configuration();
  // A configuration that cannot be read is answered with UNAVAILABLE, and no response field is
  // set.
  if (!configuration) return {grpc::StatusCode::UNAVAILABLE, CONFIGURATION_UNAVAILABLE};
  // The workstation build needs both, and the extension cannot act for the user without them.
  if (!configuration->structure || !configuration->team) {
    return {grpc::StatusCode::UNAVAILABLE, CONFIGURATION_INCOMPLETE};
  }

  // The identity, the settings and the workstation are read only after both checks have passed, so
  // a failed request reads none of them.
  const SystemId ids = services::SystemService(paths_).get_system_ids();
  const PeltoSettings settings = PeltoSettings::build(paths_);
  // A new collector is made for each request, built once and then dropped.
  const services::WorkstationConfiguration workstation =
      create_workstation_service_(settings, *configuration)->build();

  // Fields are set only on success, and the dereferences of structure and team rely on the check
  // above.
  response.set_api_key(configuration->api_key);
  response.set_structure(*configuration->structure);
  response.set_team(*configuration->team);
  response.set_user_id(ids.user_id);
  response.set_workstation_id(ids.workstation_id);
  response.set_user_realname(workstation.user_realname);
  response.set_device_name(workstation.device_name);
  response.set_api_url(settings.api_url);
  return grpc::Status::OK;
}

grpc::Status MyProxyService::Ping(grpc::ServerContext*, const proxy_service::PingRequest*,
                                  proxy_service::PingResponse* response) {
  return ping(*response);
}

grpc::Status MyProxyService::GetExtensionConfiguration(grpc::ServerContext*,
                                                       const proxy_service::GetExtensionConfigurationRequest*,
                                                       proxy_service::GetExtensionConfigurationResponse* response) {
  return get_extension_configuration(*response);
}

}  // namespace pelto::api::proxy
