// The cost of one front-window sample through each Wayland source, against the real compositor: CPU of
// the whole process (the bus connections' worker thread included) per sample.
#include <gio/gio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "services/linux/gnome_shell_extension.h"
#include "services/linux/gnome_shell_front_window_reader.h"
#include "services/linux/kwin_front_window_reader.h"
#include "services/linux/platform_factory.h"
#include "services/linux/sway_front_window_reader.h"
#include "services/window_service.h"
#include "support/desktop_session.h"
#include "support/polling.h"
#include "support/temp_dir.h"
#include "support/wait_for_front.h"
#include "support/wayland_session.h"

namespace {

using namespace pelto::services;
using namespace pelto::services::linux;
using pelto::testing::WaylandWindow;

void sample(benchmark::State& state, FrontWindowReader& reader, pid_t expected) {
  if (!pelto::testing::wait_for_front(reader, expected)) {
    state.SkipWithError("the reader does not see the window in front");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(WindowService::get_window(reader));
}

// Each desk is made once, on first use, for every run of its benchmarks, and goes when the program ends.
struct SwayDesk {
  pelto::testing::SwaySession sway;
  WaylandWindow editor{sway, "corvane-test-editor"};
  WaylandWindow viewer{sway, "corvane-test-viewer"};

  static SwayDesk& get() {
    static const auto desk = std::make_unique<SwayDesk>();
    return *desk;
  }
};

// What the bus starts for KWin writes below the desk's home.
struct KWinDesk {
  pelto::testing::TempDir home;
  std::unique_ptr<pelto::testing::DbusSession> bus =
      (setenv("HOME", home.path().c_str(), 1), std::make_unique<pelto::testing::DbusSession>());
  pelto::testing::KWinSession kwin{bus->address()};
  WaylandWindow editor{kwin, "corvane-test-editor"};

  static KWinDesk& get() {
    static const auto desk = std::make_unique<KWinDesk>();
    return *desk;
  }
};

// GNOME Shell with the extension installed and enabled before it starts, through dconf on the desk's bus.
struct GnomeDesk {
  pelto::testing::TempDir home;
  std::map<std::string, std::string> user = {{"HOME", home.path().string()},
                                             {"XDG_CONFIG_HOME", (home / ".config").string()},
                                             {"XDG_DATA_HOME", (home / ".local/share").string()},
                                             {"XDG_CACHE_HOME", (home / ".cache").string()},
                                             {"PATH", getenv("PATH")}};
  std::unique_ptr<pelto::testing::DbusSession> bus = make_bus();
  std::unique_ptr<pelto::testing::GnomeShellSession> shell;
  std::unique_ptr<WaylandWindow> editor;

  GnomeDesk() {
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The shared connection would end the program when the desk's bus goes first.
    if (shared != nullptr) g_dbus_connection_set_exit_on_close(shared, FALSE);
    if (install_gnome_extension({home / ".local/share"}, 43) && enable_gnome_extension()) {
      shell = std::make_unique<pelto::testing::GnomeShellSession>(bus->address(), user);
      editor = std::make_unique<WaylandWindow>(*shell, "corvane-test-editor");
    }
  }

  std::unique_ptr<pelto::testing::DbusSession> make_bus() {
    for (const auto& [name, value] : user) setenv(name.c_str(), value.c_str(), 1);
    auto made = std::make_unique<pelto::testing::DbusSession>();
    made->export_address();
    return made;
  }

  static GnomeDesk& get() {
    static const auto desk = std::make_unique<GnomeDesk>();
    return *desk;
  }
};

// A sample while the focus stays: the events that came are drained, no tree is read.
void BM_SwaySample(benchmark::State& state) {
  auto& desk = SwayDesk::get();
  SwayFrontWindowReader reader(desk.sway.ipc_socket());
  sample(state, reader, desk.viewer.pid());
}

// What a sample after a focus change adds: the tree read and searched.
void BM_SwayTreeRead(benchmark::State& state) {
  auto& desk = SwayDesk::get();
  auto ipc = SwayIpc::connect(desk.sway.ipc_socket());
  if (!ipc) {
    state.SkipWithError(ipc.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_sway_tree(ipc->request(SwayMessage::GET_TREE).value()));
}

// A sample: the script's reports that came are dispatched; KWin pays for a report at each activation.
void BM_KWinSample(benchmark::State& state) {
  auto& desk = KWinDesk::get();
  auto reader = KWinFrontWindowReader::start(SessionBus::open(desk.bus->address()).value());
  if (!reader) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  sample(state, **reader, desk.editor.pid());
}

// A sample: one call to the extension in the Shell.
void BM_GnomeShellSample(benchmark::State& state) {
  auto& desk = GnomeDesk::get();
  if (!desk.editor) {
    state.SkipWithError("cannot install the extension");
    return;
  }
  GnomeShellFrontWindowReader reader(SessionBus::open(desk.bus->address()).value(), nullptr);
  pelto::testing::poll_until([&] { return reader.ask_extension().has_value(); }, std::chrono::seconds(20),
                             std::chrono::milliseconds(50));
  sample(state, reader, desk.editor->pid());
}

BENCHMARK(BM_SwaySample)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SwayTreeRead)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_KWinSample)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_GnomeShellSample)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
