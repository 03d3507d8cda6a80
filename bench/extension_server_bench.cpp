/*
 * Measures gRPC round trips to a started extension server through a client stub on its proxy
 * socket. Each benchmark builds one Bridge before its timing loop, so the folder, configuration,
 * server start and channel setup stay out of the timings, and each iteration is a single call.
 */
#include <benchmark/benchmark.h>

#include "fakes/proxy_bridge.h"
#include "server/extension_server.h"
#include "support/temp_dir.h"

namespace {

namespace proxy_service = pelto::api::proxy::proxy_service;
using pelto::testing::TempDir;

// A bridge in a temporary folder with a complete configuration, and one kept client channel.
struct Bridge {
  // The configuration is written first, so it already exists when the service and the server are
  // made.
  explicit Bridge(bool machine_readers) {
    pelto::testing::write_file(paths.configuration_file(),
                               R"({"ApiKey":"key-1","Structure":"structure-7","Team":"team-9"})");
    auto service = machine_readers ? std::make_shared<pelto::api::proxy::MyProxyService>(paths)
                                   : std::make_shared<pelto::api::proxy::MyProxyService>(
                                         paths, pelto::testing::fake_workstation_factory(paths));
    auto started = pelto::server::ExtensionServer::start(paths, std::move(service));
    if (started) server = std::move(*started);
    stub = pelto::testing::proxy_stub(paths.proxy_socket());
  }

  // Declared in this order so that paths is built from dir before the constructor body uses it,
  // and on destruction the stub and the server go before the folder does.
  TempDir dir;
  pelto::Paths paths = pelto::testing::bridge_paths(dir);
  std::unique_ptr<pelto::server::ExtensionServer> server;
  std::unique_ptr<proxy_service::ProxyService::Stub> stub;
};

void BM_PingRoundTrip(benchmark::State& state) {
  Bridge bridge(false);
  for (auto _ : state) {
    // A gRPC ClientContext serves a single call, so each iteration makes its own.
    grpc::ClientContext context;
    proxy_service::PingResponse response;
    if (!bridge.stub->Ping(&context, {}, &response).ok()) state.SkipWithError("ping failed");
  }
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// arg 0: fake workstation readers, so the bridge's own work shows; arg 1: the machine's own readers.
void BM_GetExtensionConfigurationRoundTrip(benchmark::State& state) {
  // The argument picks the readers: 0 gives the fake workstation factory, 1 the service built from
  // paths alone.
  Bridge bridge(state.range(0) == 1);
  for (auto _ : state) {
    grpc::ClientContext context;
    proxy_service::GetExtensionConfigurationResponse response;
    if (!bridge.stub->GetExtensionConfiguration(&context, {}, &response).ok()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_GetExtensionConfigurationRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
