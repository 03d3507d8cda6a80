#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "api/proxy/proxy_server.h"
#include "extension.grpc.pb.h"
#include "fakes/identity_readers.h"
#include "fakes/inventory_readers.h"
#include "base/paths.h"
#include "services/system_service.h"
#include "services/workstation_configuration_service.h"
#include "support/temp_dir.h"

namespace pelto::testing {

namespace proxy_service = api::proxy::proxy_service;

inline constexpr const char* FAKE_REALNAME = "Ann Example";
inline constexpr const char* FAKE_DEVICE_NAME = "Ann's Laptop";

// Every path of the agent, the socket's folder included, inside a temporary folder.
inline Paths bridge_paths(const TempDir& dir) {
  Paths paths;
  paths.home = dir / "home";
  paths.machine_managed_list = dir / "machine-managed.plist";
  paths.proxy_folder = dir / "corvane";
  return paths;
}

// A collector over fake readers, whose user and device names are FAKE_REALNAME and FAKE_DEVICE_NAME.
inline std::unique_ptr<services::OsWorkstationConfigurationService> fake_workstation_service(
    const Paths& paths, PeltoSettings settings, services::Configuration configuration) {
  auto user_facts = std::make_shared<FakeUserFacts>();
  user_facts->full_name_value = FAKE_REALNAME;
  user_facts->device_name_value = FAKE_DEVICE_NAME;
  services::IdentityReaders identity{user_facts, std::make_shared<FakePlatformIdentifier>(),
                                     std::make_shared<FakeUserDirectory>()};
  services::WorkstationReaders readers{std::make_unique<FakeSystemFacts>(), user_facts,
                                       std::make_unique<FakeBatteries>(), std::make_unique<FakeDisplays>(),
                                       std::make_unique<FakeHardwareProfile>()};
  return services::WorkstationConfigurationService::create(std::move(settings), std::move(configuration),
                                                          services::SystemService(paths, std::move(identity)),
                                                          std::move(readers));
}

inline api::proxy::WorkstationServiceFactory fake_workstation_factory(const Paths& paths) {
  return [paths](PeltoSettings settings, services::Configuration configuration) {
    return fake_workstation_service(paths, std::move(settings), std::move(configuration));
  };
}

inline std::shared_ptr<grpc::Channel> socket_channel(const std::filesystem::path& socket) {
  return grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
}

inline std::unique_ptr<proxy_service::ProxyService::Stub> proxy_stub(const std::filesystem::path& socket) {
  return proxy_service::ProxyService::NewStub(socket_channel(socket));
}

// One unary call of any method with the request's raw bytes; the status and the raw bytes of the reply.
inline std::pair<grpc::Status, std::string> raw_unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                                           const std::string& method, const std::string& request) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice slice(request);
  const grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request_buffer, &response_buffer,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  const grpc::Status status = done.get_future().get();
  std::string response;
  std::vector<grpc::Slice> slices;
  if (response_buffer.Valid() && response_buffer.Dump(&slices).ok()) {
    for (const auto& part : slices) response.append(reinterpret_cast<const char*>(part.begin()), part.size());
  }
  return {status, response};
}

}  // namespace pelto::testing
