// What the resident agent costs: the product agent on a desktop of its own (Xvfb, openbox, a tray host on a
// private session bus, a fresh home without configuration), its process tree sampled idle, after one show of
// the popup, and after the popup has stayed hidden; and the time from a tray click to the page's first paint.
//
//   resident_footprint [--agent PATH] [--idle SECONDS] [--hidden SECONDS] [--cold COUNT] [--env NAME=VALUE]...
//                      [--shot FOLDER]
//
// --hidden is how long the popup stays hidden before the last sample (default: the hidden-page lifetime of
// the build plus 20 s); --cold shows the popup that many more times, each after it has stayed hidden that
// long, and sums up those shows; --env adds to the agent's environment; --shot saves the popup after each
// show there.
// Run it by hand, through /work/isolated or anything else that gives it its own /tmp.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "corvane_window.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/main_loop.h"
#include "support/stand_in_watcher.h"
#include "support/temp_dir.h"
#include "support/x11_properties.h"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <gio/gio.h>

namespace {

using namespace std::chrono_literals;
using pelto::testing::AgentProcess;
using pelto::testing::cardinals_of;
using pelto::testing::DesktopSession;
using pelto::testing::pump_for;
using pelto::testing::pump_until;
using pelto::testing::StandInWatcher;
using pelto::testing::TempDir;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

// The value in kB of a "Name:   123 kB" line.
long kilobytes(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

struct ProcessSample {
  pid_t pid = 0;
  std::string name;
  long rss_kb = 0;
  long pss_kb = 0;
  long private_kb = 0;
  long dirty_kb = 0;
  long threads = 0;
  long descriptors = 0;
  double cpu_seconds = 0;
  long gl_threads = 0;
  bool llvm_mapped = false;
};

std::optional<ProcessSample> sample_process(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::string stat = slurp(folder + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessSample s;
  s.pid = pid;
  s.name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> field;
  for (std::string f; fields >> f;) field.push_back(f);
  // Fields 14 and 15 of stat, counted from the state (field 3).
  if (field.size() > 13) {
    s.cpu_seconds = (std::stod(field[11]) + std::stod(field[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  const std::string rollup = "\n" + slurp(folder + "/smaps_rollup");
  s.rss_kb = kilobytes(rollup, "Rss");
  s.pss_kb = kilobytes(rollup, "Pss");
  s.dirty_kb = kilobytes(rollup, "Private_Dirty");
  s.private_kb = kilobytes(rollup, "Private_Clean") + s.dirty_kb;
  s.threads = kilobytes("\n" + slurp(folder + "/status"), "Threads");
  s.descriptors = static_cast<long>(entries(folder + "/fd").size());
  for (const auto& task : entries(folder + "/task")) {
    if (slurp(folder + "/task/" + task + "/comm").starts_with("llvmpipe")) ++s.gl_threads;
  }
  s.llvm_mapped = slurp(folder + "/maps").find("libLLVM") != std::string::npos;
  return s;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The agent and every process below it.
std::vector<ProcessSample> sample_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& name : entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    parents[pid] = parent_of(pid);
  }
  const auto below_root = [&](pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (pid == root) return true;
      pid = parents[pid];
    }
    return false;
  };
  std::vector<ProcessSample> tree;
  for (const auto& [pid, parent] : parents) {
    if (!below_root(pid)) continue;
    if (auto s = sample_process(pid)) tree.push_back(*s);
  }
  return tree;
}


void print_tree(const std::string& phase, const std::vector<ProcessSample>& tree) {
  std::printf("\n== %s\n", phase.c_str());
  std::printf("%-16s %7s %8s %8s %8s %8s %7s %5s %7s %8s %5s\n", "process", "pid", "RSS MB", "PSS MB", "priv MB",
              "dirty MB", "threads", "fds", "CPU s", "llvmpipe", "LLVM");
  ProcessSample total;
  total.name = "tree";
  for (const auto& s : tree) {
    std::printf("%-16s %7d %8.1f %8.1f %8.1f %8.1f %7ld %5ld %7.2f %8ld %5s\n", s.name.c_str(), s.pid,
                s.rss_kb / 1024.0, s.pss_kb / 1024.0, s.private_kb / 1024.0, s.dirty_kb / 1024.0, s.threads,
                s.descriptors, s.cpu_seconds, s.gl_threads, s.llvm_mapped ? "yes" : "no");
    total.rss_kb += s.rss_kb;
    total.pss_kb += s.pss_kb;
    total.private_kb += s.private_kb;
    total.dirty_kb += s.dirty_kb;
    total.threads += s.threads;
    total.descriptors += s.descriptors;
    total.cpu_seconds += s.cpu_seconds;
    total.gl_threads += s.gl_threads;
  }
  std::printf("%-16s %7zu %8.1f %8.1f %8.1f %8.1f %7ld %5ld %7.2f %8ld\n", "tree (processes)", tree.size(),
              total.rss_kb / 1024.0, total.pss_kb / 1024.0, total.private_kb / 1024.0, total.dirty_kb / 1024.0,
              total.threads, total.descriptors, total.cpu_seconds, total.gl_threads);
  std::fflush(stdout);
}

// Processor use of the tree over a quiet stretch, in percent of one core: of the processes that run
// throughout it.
double idle_cpu_percent(pid_t root, std::chrono::seconds stretch) {
  std::map<pid_t, double> before;
  for (const auto& s : sample_tree(root)) before[s.pid] = s.cpu_seconds;
  const auto start = Clock::now();
  pump_for(stretch);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double used = 0;
  for (const auto& s : sample_tree(root)) {
    if (const auto it = before.find(s.pid); it != before.end()) used += s.cpu_seconds - it->second;
  }
  return 100.0 * used / seconds;
}

// The agent's popup as the X server shows it.
class Screen {
 public:
  explicit Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) {
      throw std::runtime_error("the X server has no DAMAGE extension");
    }
  }
  ~Screen() { XCloseDisplay(display_); }

  // The viewable top-level window of the process.
  std::optional<Window> shown_window_of(pid_t pid) {
    for (const Window window : cardinals_of(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
      const auto pids = cardinals_of(display_, window, "_NET_WM_PID");
      XWindowAttributes attributes{};
      if (!pids.empty() && static_cast<pid_t>(pids[0]) == pid && XGetWindowAttributes(display_, window, &attributes) &&
          attributes.map_state == IsViewable) {
        return window;
      }
    }
    return std::nullopt;
  }

  // Waits for the page's first paint in the window, reading its pixels only when the server reports a change:
  // reading the whole window over and over would keep the X server busy and slow down the paint awaited.
  bool wait_until_page_drawn(Window window, std::chrono::milliseconds timeout) {
    const Damage damage = XDamageCreate(display_, window, XDamageReportNonEmpty);
    XFlush(display_);
    const auto deadline = Clock::now() + timeout;
    bool drawn = page_drawn(window);
    while (!drawn && Clock::now() < deadline) {
      bool changed = false;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        changed = changed || event.type == damage_event_ + XDamageNotify;
      }
      if (changed) {
        XDamageSubtract(display_, damage, 0, 0);
        drawn = page_drawn(window);
        continue;
      }
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      pollfd server{ConnectionNumber(display_), POLLIN, 0};
      (void)poll(&server, 1, 5);
    }
    XDamageDestroy(display_, damage);
    XSync(display_, False);
    return drawn;
  }

  // Whether the page has drawn into the window: pixels of the page's primary colour (#3DC0FF), which its
  // first screen shows in the logo and the loader, and nothing else in the window does.
  bool page_drawn(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    int hits = 0;
    for (int y = 0; y < image->height && hits < 20; y += 2) {
      for (int x = 0; x < image->width && hits < 20; x += 2) {
        const unsigned long pixel = XGetPixel(image, x, y);
        const int r = static_cast<int>((pixel >> 16) & 0xff), g = static_cast<int>((pixel >> 8) & 0xff),
                  b = static_cast<int>(pixel & 0xff);
        if (r < 110 && g > 160 && g < 215 && b > 225) ++hits;
      }
    }
    XDestroyImage(image);
    return hits >= 20;
  }

 private:
  Display* display_;
  int damage_event_ = 0;
};

struct Options {
  std::string agent = (pelto::testing::binary_dir() / "corvane-agent").string();
  std::chrono::seconds idle{60};
  std::chrono::seconds hidden =
      std::chrono::duration_cast<std::chrono::seconds>(pelto::HIDDEN_PAGE_LIFETIME) + std::chrono::seconds(20);
  int cold_shows = 0;
  std::map<std::string, std::string> environment;
  std::string shots;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--agent") {
      options.agent = argv[i + 1];
    } else if (flag == "--idle") {
      options.idle = std::chrono::seconds(std::atoi(argv[i + 1]));
    } else if (flag == "--hidden") {
      options.hidden = std::chrono::seconds(std::atoi(argv[i + 1]));
    } else if (flag == "--cold") {
      options.cold_shows = std::max(0, std::atoi(argv[i + 1]));
    } else if (flag == "--env") {
      const std::string pair = argv[i + 1];
      options.environment[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    } else if (flag == "--shot") {
      options.shots = argv[i + 1];
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  return options;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {
    auto environment = DesktopSession::get().environment_for(home_.path());
    environment["GRPC_VERBOSITY"] = "NONE";
    for (const auto& [name, value] : options.environment) environment[name] = value;
    start_accessibility_bus();
    agent_ = std::make_unique<AgentProcess>(options.agent, environment, output_.path());
    if (!pump_until([&] { return !watcher_.registrations.empty() || !agent_->running(); }, 60s) ||
        !agent_->running()) {
      throw std::runtime_error("the agent did not register its tray icon\n" + agent_->standard_output() +
                               agent_->standard_error());
    }
  }

  pid_t pid() const { return agent_->pid(); }

  // A desktop session has its accessibility bus running from the login on, and WebKit asks for its address
  // whenever it starts a page. Here the bus is started the way a session starts it, by asking for the address.
  void start_accessibility_bus() {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(watcher_.connection(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                    nullptr, &error);
    if (reply == nullptr) {
      std::printf("no accessibility bus (%s): the first page start waits for WebKit's own request\n",
                  error->message);
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }

  // A left click on the tray icon, as the tray host sends it.
  void click() {
    g_dbus_connection_call(watcher_.connection(), watcher_.registrations.back().second.c_str(),
                           "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 1000, 24), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  struct Shown {
    double mapped_ms = 0;
    std::optional<double> painted_ms;
  };

  // Clicks and waits for the window to be mapped and for the page's first paint, in milliseconds from the click.
  Shown show() {
    const auto clicked = Clock::now();
    const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - clicked).count(); };
    click();
    Shown shown;
    std::optional<Window> window;
    if (!pump_until([&] { return (window = screen_.shown_window_of(pid())).has_value(); }, 30s)) return shown;
    shown.mapped_ms = since();
    if (screen_.wait_until_page_drawn(*window, 30s)) shown.painted_ms = since();
    if (!options_.shots.empty()) {
      pump_for(3s);
      const auto file = std::filesystem::path(options_.shots) / ("popup-" + std::to_string(++shots_) + ".png");
      std::filesystem::create_directories(file.parent_path());
      (void)pelto::run_process({"import", "-display", DesktopSession::get().display(), "-window",
                                std::to_string(*window), file.string()});
    }
    return shown;
  }

  bool hide() {
    click();
    return pump_until([&] { return !screen_.shown_window_of(pid()); }, 10s);
  }

 private:
  Options options_;
  TempDir home_;
  TempDir output_;
  StandInWatcher watcher_{DesktopSession::get().bus_address()};
  Screen screen_{DesktopSession::get().display()};
  std::unique_ptr<AgentProcess> agent_;
  int shots_ = 0;
};

void print_paint(const char* what, const Bench::Shown& shown) {
  if (shown.painted_ms) {
    std::printf("%s: %.0f ms (window mapped after %.0f ms)\n", what, *shown.painted_ms, shown.mapped_ms);
  } else {
    std::printf("%s: no paint within 30 s\n", what);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    DesktopSession::get();
    std::printf("agent %s; idle %llds; hidden %llds\n", options.agent.c_str(),
                static_cast<long long>(options.idle.count()), static_cast<long long>(options.hidden.count()));
    Bench bench(options);

    // Start-up's own work (configuration, the first collections) is over after a few seconds.
    pump_for(10s);
    const double idle_cpu = idle_cpu_percent(bench.pid(), options.idle);
    print_tree("idle, popup never shown", sample_tree(bench.pid()));
    std::printf("idle CPU over %llds: %.3f %% of a core\n", static_cast<long long>(options.idle.count()), idle_cpu);

    print_paint("click to first paint (first show)", bench.show());
    pump_for(10s);
    print_tree("shown, 10 s after the click", sample_tree(bench.pid()));

    if (!bench.hide()) throw std::runtime_error("the popup did not hide");
    pump_for(2s);
    print_paint("click to first paint (shown again 2 s later)", bench.show());
    if (!bench.hide()) throw std::runtime_error("the popup did not hide");
    pump_for(5s);
    print_tree("hidden for 5 s", sample_tree(bench.pid()));

    pump_for(std::max(0s, options.hidden - 5s));
    print_tree("hidden for " + std::to_string(options.hidden.count()) + " s", sample_tree(bench.pid()));
    std::printf("idle CPU over the next %llds: %.3f %% of a core\n", static_cast<long long>(options.idle.count()),
                idle_cpu_percent(bench.pid(), options.idle));

    std::vector<double> cold;
    const auto show_cold = [&](const char* what) {
      const auto shown = bench.show();
      print_paint(what, shown);
      if (shown.painted_ms) cold.push_back(*shown.painted_ms);
    };
    show_cold("click to first paint (shown after that)");
    for (int i = 0; i < options.cold_shows; ++i) {
      if (!bench.hide()) throw std::runtime_error("the popup did not hide");
      pump_for(options.hidden);
      show_cold(("click to first paint (cold show " + std::to_string(i + 2) + ")").c_str());
    }
    if (cold.size() > 1) {
      std::sort(cold.begin(), cold.end());
      std::printf("shows after the page had ended: %zu; first paint median %.0f ms, fastest %.0f ms, slowest %.0f ms\n",
                  cold.size(), cold[cold.size() / 2], cold.front(), cold.back());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resident_footprint: %s\n", e.what());
    return 1;
  }
}
