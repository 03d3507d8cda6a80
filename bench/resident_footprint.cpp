// What the resident agent costs, beside what the same 1 Hz window sample costs without it. The product agent
// runs on a desktop of its own (Xvfb, openbox, a tray host on a private session bus, one application window
// in front that nobody switches away from); beside it run, for the whole run, a minimal C/XCB loop
// (xcb-window-loop, the floor) and, where python3-xlib is installed, a python-xlib watcher
// (xlib_window_watcher.py), each reading the active window and its process once a second.
//
//   resident_footprint [--agent PATH] [--test-agent PATH] [--idle SECONDS] [--starts COUNT] [--hidden SECONDS]
//                      [--cold COUNT] [--env NAME=VALUE]... [--shot FOLDER]
//
// In this order it prints:
// - --starts times (default 5) the agent started in a fresh home to its tray registration and a click on
//   its icon, once start-up is over, to the popup's first paint, each beside a bare WebKitGTK view
//   (bare-web-view) started to the first paint of its one-colour page; then the medians;
// - the agent in a fresh home, with nothing to collect, idle for --idle seconds (default 60) with the popup
//   never opened, beside the watchers over the same stretch: wake-ups per second (the voluntary and
//   involuntary context switches of every thread, read once a second; the involuntary ones, preemptions, also
//   apart), processor use, private dirty and resident memory; its threads by wake-ups; whether WebKit is
//   mapped;
// - its popup shown, shown again, hidden for --hidden seconds (default: the hidden-page lifetime of the build
//   plus 20 s) and its process tree after each, then another idle stretch; --cold shows it that many more
//   times, each after it has stayed hidden that long;
// - the test build (--test-agent, default corvane-agent-test) in a configured home, collecting against
//   fake-backend, measured as the first agent was while idle;
// - a summary, and the machine's load at the start and the end.
// --env adds to every agent's environment; --shot saves the popup after each show in that folder.
//
// Run it by hand (scripts/test never does), with a /tmp of its own and, while whole-agent tests may hold
// the fake backend's fixed port, a loopback of its own:
//   unshare --mount --net sh -c 'mount -t tmpfs tmpfs /tmp && ip link set lo up &&
//                                build/default/bench/resident_footprint --idle 300'
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "window/corvane_window.h"
#include "support/agent_paths.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/fake_backend_program.h"
#include "support/main_loop.h"
#include "support/reporting_configuration.h"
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
using pelto::testing::binary_dir;
using pelto::testing::cardinals_of;
using pelto::testing::DesktopSession;
using pelto::testing::FakeBackendProgram;
using pelto::testing::pump_for;
using pelto::testing::pump_until;
using pelto::testing::StandInWatcher;
using pelto::testing::TempDir;
using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;

// Start-up's own work (configuration, the first collections and sends) is over by then: the stretches
// start, and the popup is clicked, this long after the tray icon registered.
constexpr auto SETTLE = 15s;
// What one start leaves behind (web processes on their way out) is gone by then.
constexpr auto BETWEEN_STARTS = 2s;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

// The number of a "Name:   123 kB" or "Name:\t123" line; 0 when there is none.
long number_after(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

std::string comm_of(const std::string& folder) {
  std::string name = slurp(folder + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load_average() {
  std::istringstream fields(slurp("/proc/loadavg"));
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + ", " + five + ", " + fifteen;
}

// The process and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task/";
    for (const auto& task : entries(tasks)) {
      std::istringstream children(slurp(tasks + task + "/children"));
      for (pid_t child = 0; children >> child;) tree.push_back(child);
    }
  }
  return tree;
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

double megabytes(long kb) { return static_cast<double>(kb) / 1024.0; }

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
  s.rss_kb = number_after(rollup, "Rss");
  s.pss_kb = number_after(rollup, "Pss");
  s.dirty_kb = number_after(rollup, "Private_Dirty");
  s.private_kb = number_after(rollup, "Private_Clean") + s.dirty_kb;
  s.threads = number_after("\n" + slurp(folder + "/status"), "Threads");
  s.descriptors = static_cast<long>(entries(folder + "/fd").size());
  for (const auto& task : entries(folder + "/task")) {
    if (slurp(folder + "/task/" + task + "/comm").starts_with("llvmpipe")) ++s.gl_threads;
  }
  s.llvm_mapped = slurp(folder + "/maps").find("libLLVM") != std::string::npos;
  return s;
}

std::vector<ProcessSample> sample_tree(pid_t root) {
  std::vector<ProcessSample> tree;
  for (const pid_t pid : process_tree(root)) {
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
                megabytes(s.rss_kb), megabytes(s.pss_kb), megabytes(s.private_kb), megabytes(s.dirty_kb), s.threads,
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
              megabytes(total.rss_kb), megabytes(total.pss_kb), megabytes(total.private_kb), megabytes(total.dirty_kb),
              total.threads, total.descriptors, total.cpu_seconds, total.gl_threads);
  std::fflush(stdout);
}

// The shared libraries that the process has mapped, by file name.
std::set<std::string> mapped_libraries(pid_t pid) {
  std::set<std::string> libraries;
  std::istringstream maps(slurp("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const auto name = std::filesystem::path(line.substr(slash)).filename().string();
    if (name.find(".so") != std::string::npos) libraries.insert(name);
  }
  return libraries;
}

bool webkit_mapped(const std::set<std::string>& libraries) {
  return std::any_of(libraries.begin(), libraries.end(), [](const std::string& name) {
    return name.starts_with("libwebkit2gtk") || name.starts_with("libjavascriptcoregtk");
  });
}

// A thread's context switches, voluntary (it slept and was woken) and involuntary, and its processor time.
struct ThreadCounts {
  long switches = 0;
  long involuntary = 0;
  double cpu_seconds = 0;
};

std::optional<ThreadCounts> thread_counts(const std::string& task_folder) {
  const std::string status = "\n" + slurp(task_folder + "/status");
  const std::string schedstat = slurp(task_folder + "/schedstat");
  if (status.size() < 2 || schedstat.empty()) return std::nullopt;
  const long involuntary = number_after(status, "nonvoluntary_ctxt_switches");
  return ThreadCounts{number_after(status, "voluntary_ctxt_switches") + involuntary, involuntary,
                      std::strtod(schedstat.c_str(), nullptr) / 1e9};
}

// What the threads of a process tree did over a stretch, from samples taken once a second: a thread that
// starts within it counts from nothing, one that ends counts up to the last sample that saw it.
class Activity {
 public:
  struct Thread {
    pid_t tid = 0;
    std::string process;
    std::string name;
    ThreadCounts first;
    ThreadCounts last;
    bool started = false;
    bool ended = false;

    long switches() const { return last.switches - first.switches; }
    long involuntary() const { return last.involuntary - first.involuntary; }
    double cpu_seconds() const { return last.cpu_seconds - first.cpu_seconds; }
  };

  explicit Activity(pid_t root) : root_(root) { sample(); }

  void sample() {
    for (auto& [tid, thread] : threads_) thread.ended = true;
    for (const pid_t pid : process_tree(root_)) {
      const std::string folder = "/proc/" + std::to_string(pid);
      const std::string process = comm_of(folder);
      for (const auto& task : entries(folder + "/task")) {
        const auto counts = thread_counts(folder + "/task/" + task);
        if (!counts) continue;
        const pid_t tid = std::atoi(task.c_str());
        auto [it, added] = threads_.try_emplace(tid);
        Thread& thread = it->second;
        if (added) {
          thread = {tid, process, comm_of(folder + "/task/" + task), sampled_ ? ThreadCounts{} : *counts, *counts,
                    sampled_, false};
        }
        thread.last = *counts;
        thread.ended = false;
      }
    }
    sampled_ = true;
  }

  // Most wake-ups first.
  std::vector<Thread> threads() const {
    std::vector<Thread> all;
    for (const auto& [tid, thread] : threads_) all.push_back(thread);
    std::stable_sort(all.begin(), all.end(), [](const Thread& a, const Thread& b) { return a.switches() > b.switches(); });
    return all;
  }
  long switches() const {
    long sum = 0;
    for (const auto& [tid, thread] : threads_) sum += thread.switches();
    return sum;
  }
  long involuntary() const {
    long sum = 0;
    for (const auto& [tid, thread] : threads_) sum += thread.involuntary();
    return sum;
  }
  double cpu_seconds() const {
    double sum = 0;
    for (const auto& [tid, thread] : threads_) sum += thread.cpu_seconds();
    return sum;
  }

 private:
  pid_t root_;
  bool sampled_ = false;
  std::map<pid_t, Thread> threads_;
};

// One program sampled over a stretch: its activity, and its memory at the end.
struct Measured {
  std::string name;
  pid_t pid = 0;
  Activity activity;
  double seconds = 0;
  long rss_kb = 0;
  long dirty_kb = 0;

  double wake_ups_per_second() const { return static_cast<double>(activity.switches()) / seconds; }
  // The switches of a thread still able to run: preempted by other load, or by the peer it has just woken
  // (a client that wakes the X server with a request is often preempted by it).
  double preempted_per_second() const { return static_cast<double>(activity.involuntary()) / seconds; }
  double cpu_percent() const { return 100.0 * activity.cpu_seconds() / seconds; }
};

// What both tables show of each program: a name, its decimals, its value.
struct Measure {
  const char* label;
  int decimals;
  double (*value)(const Measured&);
};
constexpr Measure MEASURES[] = {
    {"wake-ups per second", 2, [](const Measured& m) { return m.wake_ups_per_second(); }},
    {" of which preempted", 2, [](const Measured& m) { return m.preempted_per_second(); }},
    {"processor, % of a core", 3, [](const Measured& m) { return m.cpu_percent(); }},
    {"private dirty MB", 1, [](const Measured& m) { return megabytes(m.dirty_kb); }},
    {"resident MB", 1, [](const Measured& m) { return megabytes(m.rss_kb); }},
};

// The programs (each with its process tree) over the same stretch, side by side.
std::vector<Measured> measure(const std::vector<std::pair<std::string, pid_t>>& programs, std::chrono::seconds stretch) {
  std::vector<Measured> measured;
  const auto start = Clock::now();
  for (const auto& [name, pid] : programs) measured.push_back({name, pid, Activity(pid)});
  for (auto next = start + 1s; next <= start + stretch; next += 1s) {
    pump_for(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
    for (auto& m : measured) m.activity.sample();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& m : measured) {
    m.seconds = seconds;
    for (const auto& s : sample_tree(m.pid)) {
      m.rss_kb += s.rss_kb;
      m.dirty_kb += s.dirty_kb;
    }
  }
  return measured;
}

void print_measured(const std::string& title, const std::vector<Measured>& measured) {
  std::printf("\n== %s, over %.0f s (load %s)\n%-24s", title.c_str(), measured.front().seconds,
              load_average().c_str(), "");
  for (const auto& m : measured) std::printf(" %15s", m.name.c_str());
  const auto row = [&](const char* what, const std::function<std::string(const Measured&)>& value) {
    std::printf("\n%-24s", what);
    for (const auto& m : measured) std::printf(" %15s", value(m).c_str());
  };
  const auto number = [](int decimals, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return std::string(text);
  };
  for (const Measure& measure : MEASURES) {
    row(measure.label, [&](const Measured& m) { return number(measure.decimals, measure.value(m)); });
  }
  row("threads (started, ended)", [](const Measured& m) {
    const auto threads = m.activity.threads();
    const auto started = std::count_if(threads.begin(), threads.end(), [](const auto& t) { return t.started; });
    const auto ended = std::count_if(threads.begin(), threads.end(), [](const auto& t) { return t.ended; });
    return std::to_string(threads.size() - static_cast<std::size_t>(ended)) + " (" + std::to_string(started) + ", " +
           std::to_string(ended) + ")";
  });

  const Measured& agent = measured.front();
  std::printf("\n\n%s threads by wake-ups:\n%8s %-16s %-16s %12s %12s %12s\n", agent.name.c_str(), "tid", "process",
              "thread", "wake-ups/s", "preempted/s", "% of a core");
  int silent = 0;
  for (const auto& thread : agent.activity.threads()) {
    if (thread.switches() == 0) {
      ++silent;
      continue;
    }
    std::printf("%8d %-16s %-16s %12.2f %12.2f %12.3f%s\n", thread.tid, thread.process.c_str(), thread.name.c_str(),
                static_cast<double>(thread.switches()) / agent.seconds,
                static_cast<double>(thread.involuntary()) / agent.seconds, 100.0 * thread.cpu_seconds() / agent.seconds,
                thread.started ? " (started within)" : thread.ended ? " (ended within)" : "");
  }
  std::printf("threads that never woke: %d\n", silent);
  std::fflush(stdout);
}

// The agent's popup, and the bare view, as the X server shows them.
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

  // The process of the active window, as it states it.
  std::optional<pid_t> active_pid() {
    const auto active = cardinals_of(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    if (active.empty() || active[0] == 0) return std::nullopt;
    const auto pids = cardinals_of(display_, active[0], "_NET_WM_PID");
    if (pids.empty()) return std::nullopt;
    return static_cast<pid_t>(pids[0]);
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
  std::string agent = (binary_dir() / "corvane-agent").string();
  std::string test_agent = (binary_dir() / "corvane-agent-test").string();
  std::chrono::seconds idle{60};
  int starts = 5;
  std::chrono::seconds hidden =
      std::chrono::duration_cast<std::chrono::seconds>(pelto::HIDDEN_PAGE_LIFETIME) + std::chrono::seconds(20);
  int cold_shows = 0;
  Environment environment;
  std::string shots;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::runtime_error(flag + " wants a value");
    const std::string value = argv[i + 1];
    if (flag == "--agent") {
      options.agent = value;
    } else if (flag == "--test-agent") {
      options.test_agent = value;
    } else if (flag == "--idle") {
      options.idle = std::chrono::seconds(std::max(1, std::atoi(value.c_str())));
    } else if (flag == "--starts") {
      options.starts = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--hidden") {
      options.hidden = std::chrono::seconds(std::atoi(value.c_str()));
    } else if (flag == "--cold") {
      options.cold_shows = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "--env") {
      options.environment[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else if (flag == "--shot") {
      options.shots = value;
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  return options;
}

// A program on the bench's desktop, in a home of its own.
class DesktopProgram {
 public:
  DesktopProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments = {},
                 const Environment& extra = {}, const std::function<void(Environment&)>& prepare = {}) {
    auto environment = DesktopSession::get().environment_for(home_.path());
    for (const auto& [name, value] : extra) environment[name] = value;
    if (prepare) prepare(environment);
    process_ = std::make_unique<AgentProcess>(program, environment, output_.path(), arguments);
  }

  AgentProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  std::string output() const { return process_->standard_output() + process_->standard_error(); }

 private:
  TempDir home_;
  TempDir output_;
  std::unique_ptr<AgentProcess> process_;
};

// The fake backend on the port that the agent's test build talks to.
class Backend {
 public:
  Backend() {
    if (!program_.start(output_.path())) {
      throw std::runtime_error("fake-backend did not start\n" + program_.error_output());
    }
  }

  std::filesystem::path ca_file() const { return program_.ca_file(); }

  // How many calls of each name it has received.
  std::map<std::string, int> calls() const {
    std::map<std::string, int> count;
    for (const auto& call : program_.calls()) ++count[call["call"].get<std::string>()];
    return count;
  }

 private:
  TempDir output_;
  FakeBackendProgram program_;
};

class Bench {
 public:
  struct Shown {
    Window window = 0;
    double mapped_ms = 0;
    std::optional<double> painted_ms;
  };

  // An agent in a fresh home, started and waited for until its tray icon has registered.
  class Agent {
   public:
    Agent(Bench& bench, const std::string& program, const std::function<void(Environment&)>& prepare = {})
        : bench_(bench) {
      Environment extra = bench.options_.environment;
      extra.emplace("GRPC_VERBOSITY", "NONE");
      const auto registered_before = bench.watcher_.registrations.size();
      const auto spawned = Clock::now();
      program_.emplace(program, std::vector<std::string>{}, extra, prepare);
      if (!pump_until([&] { return bench.watcher_.registrations.size() > registered_before || !running(); }, 60s) ||
          !running()) {
        throw std::runtime_error("the agent did not register its tray icon\n" + program_->output());
      }
      registered_ms_ = milliseconds_since(spawned);
      item_ = bench.watcher_.registrations.back().second;
    }

    pid_t pid() const { return program_->pid(); }
    bool running() { return program_->process().running(); }
    double registered_ms() const { return registered_ms_; }

    // A left click on the tray icon, as the tray host sends it.
    void click() { bench_.watcher_.tell_item("Activate", g_variant_new("(ii)", 1000, 24), item_); }

    // Clicks and waits for the window to be mapped and for the page's first paint, in milliseconds from the
    // click.
    Shown show() {
      const auto clicked = Clock::now();
      click();
      const auto shown = bench_.first_paint(pid(), clicked);
      if (shown.window != 0) bench_.save_shot(shown.window);
      return shown;
    }

    void hide() {
      click();
      if (!pump_until([&] { return !bench_.screen_.shown_window_of(pid()); }, 10s)) {
        throw std::runtime_error("the popup did not hide");
      }
    }

   private:
    Bench& bench_;
    std::optional<DesktopProgram> program_;
    std::string item_;
    double registered_ms_ = 0;
  };

  explicit Bench(const Options& options) : options_(options) {
    start_accessibility_bus();
    front_.emplace(binary_dir() / "tests" / "corvane-test-editor");
    if (!front_->process().wait_for_output("mapped", 20s)) {
      throw std::runtime_error("the window in front did not show\n" + front_->output());
    }
    watchers_.emplace_back("C/XCB loop", std::make_unique<DesktopProgram>(PELTO_XCB_WINDOW_LOOP));
    const auto python = pelto::run_process({PYTHON, "-c", "import Xlib"});
    if (python && python->exit_status == 0) {
      watchers_.emplace_back("python watcher", std::make_unique<DesktopProgram>(
                                                   PYTHON, std::vector<std::string>{PELTO_XLIB_WINDOW_WATCHER}));
    } else {
      std::printf("no python3-xlib: the python watcher is left out\n");
    }
  }

  // The agent and the watchers, over the same stretch.
  std::vector<Measured> measure_beside(const Agent& agent, std::chrono::seconds stretch) {
    std::vector<std::pair<std::string, pid_t>> programs{{"agent", agent.pid()}};
    for (const auto& [name, watcher] : watchers_) programs.emplace_back(name, watcher->pid());
    const auto front = screen_.active_pid();
    std::printf("\nin front: %s\n", front ? comm_of("/proc/" + std::to_string(*front)).c_str() : "nothing");
    return measure(programs, stretch);
  }

  // The bare WebKitGTK view started, and waited for until it shows its page; in milliseconds from the start.
  Shown bare_view_shown() {
    const auto started = Clock::now();
    DesktopProgram view(PELTO_BARE_WEB_VIEW);
    return first_paint(view.pid(), started);
  }

  // Waits for a window of the process to be mapped, then for the page's first paint in it.
  Shown first_paint(pid_t pid, Clock::time_point since) {
    Shown shown;
    std::optional<Window> window;
    if (!pump_until([&] { return (window = screen_.shown_window_of(pid)).has_value(); }, 30s)) return shown;
    shown.mapped_ms = milliseconds_since(since);
    shown.window = *window;
    if (screen_.wait_until_page_drawn(*window, 30s)) shown.painted_ms = milliseconds_since(since);
    return shown;
  }

  // With --shot, the window a few seconds later.
  void save_shot(Window window) {
    if (options_.shots.empty()) return;
    pump_for(3s);
    const auto file = std::filesystem::path(options_.shots) / ("popup-" + std::to_string(++shots_) + ".png");
    std::filesystem::create_directories(file.parent_path());
    (void)pelto::run_process({"import", "-display", DesktopSession::get().display(), "-window",
                              std::to_string(window), file.string()});
  }

 private:
  static constexpr const char* PYTHON = "/usr/bin/python3";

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

  Options options_;
  StandInWatcher watcher_{DesktopSession::get().bus_address()};
  Screen screen_{DesktopSession::get().display()};
  std::optional<DesktopProgram> front_;
  std::vector<std::pair<std::string, std::unique_ptr<DesktopProgram>>> watchers_;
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

std::set<std::string> print_libraries(const Bench::Agent& agent) {
  const auto libraries = mapped_libraries(agent.pid());
  std::printf("WebKit mapped in the agent: %s; shared libraries mapped: %zu\n",
              webkit_mapped(libraries) ? "yes" : "no", libraries.size());
  std::fflush(stdout);
  return libraries;
}

struct Starts {
  std::vector<double> registered_ms;
  std::vector<double> popup_ms;
  std::vector<double> bare_view_ms;
};

// Fresh agents and fresh bare views in turn, so that both meet the same load.
Starts time_starts(Bench& bench, const Options& options) {
  Starts starts;
  std::printf("\n== %d starts: the agent to its tray registration and a click to its first paint; a bare "
              "WebKitGTK view to its first paint\n",
              options.starts);
  for (int i = 1; i <= options.starts; ++i) {
    Bench::Shown popup;
    {
      Bench::Agent agent(bench, options.agent);
      starts.registered_ms.push_back(agent.registered_ms());
      pump_for(SETTLE);
      popup = agent.show();
    }
    pump_for(BETWEEN_STARTS);
    const auto bare = bench.bare_view_shown();
    pump_for(BETWEEN_STARTS);
    std::printf("start %d: tray registered after %.0f ms; popup painted %s ms after the click; bare view painted "
                "%s ms after its start\n",
                i, starts.registered_ms.back(), popup.painted_ms ? std::to_string(std::lround(*popup.painted_ms)).c_str() : "no",
                bare.painted_ms ? std::to_string(std::lround(*bare.painted_ms)).c_str() : "no");
    std::fflush(stdout);
    if (popup.painted_ms) starts.popup_ms.push_back(*popup.painted_ms);
    if (bare.painted_ms) starts.bare_view_ms.push_back(*bare.painted_ms);
  }
  return starts;
}

// The first agent's popup shown, shown again and left hidden, as before the collecting agent starts.
void popup_phases(Bench::Agent& agent, const Options& options) {
  print_paint("click to first paint (first show)", agent.show());
  pump_for(10s);
  print_tree("shown, 10 s after the click", sample_tree(agent.pid()));

  agent.hide();
  pump_for(2s);
  print_paint("click to first paint (shown again 2 s later)", agent.show());
  agent.hide();
  pump_for(5s);
  print_tree("hidden for 5 s", sample_tree(agent.pid()));

  pump_for(std::max(0s, options.hidden - 5s));
  print_tree("hidden for " + std::to_string(options.hidden.count()) + " s", sample_tree(agent.pid()));
  const auto after = measure({{"agent", agent.pid()}}, options.idle);
  std::printf("idle over the next %.0f s: %.2f wake-ups per second, %.3f %% of a core\n", after.front().seconds,
              after.front().wake_ups_per_second(), after.front().cpu_percent());

  std::vector<double> cold;
  const auto show_cold = [&](const std::string& what) {
    const auto shown = agent.show();
    print_paint(what.c_str(), shown);
    if (shown.painted_ms) cold.push_back(*shown.painted_ms);
  };
  show_cold("click to first paint (shown after that)");
  for (int i = 0; i < options.cold_shows; ++i) {
    agent.hide();
    pump_for(options.hidden);
    show_cold("click to first paint (cold show " + std::to_string(i + 2) + ")");
  }
  if (cold.size() > 1) {
    std::sort(cold.begin(), cold.end());
    std::printf("shows after the page had ended: %zu; first paint median %.0f ms, fastest %.0f ms, slowest %.0f ms\n",
                cold.size(), median(cold), cold.front(), cold.back());
  }
}

void print_summary(const Starts& starts, const std::vector<Measured>& idle, const std::vector<Measured>& collecting,
                   bool webkit_idle, bool webkit_collecting) {
  std::printf("\n== summary: collecting against the fake backend (in brackets: with nothing collected)\n%-28s",
              "measure");
  for (const auto& m : collecting) std::printf(" %22s", m.name.c_str());
  const auto row = [&](const char* what, int decimals, const std::function<double(const Measured&)>& value) {
    std::printf("\n%-28s", what);
    for (std::size_t i = 0; i < collecting.size(); ++i) {
      char a[16], b[16], cell[40];
      std::snprintf(a, sizeof a, "%.*f", decimals, value(collecting[i]));
      std::snprintf(b, sizeof b, "%.*f", decimals, value(idle[i]));
      std::snprintf(cell, sizeof cell, "%s (%s)", a, b);
      std::printf(" %22s", cell);
    }
  };
  for (const Measure& measure : MEASURES) row(measure.label, measure.decimals, measure.value);
  std::printf("\n%-28s %s (%s)\n", "WebKit mapped, popup unseen", webkit_collecting ? "yes" : "no",
              webkit_idle ? "yes" : "no");
  std::printf("%-28s %.0f ms (median of %zu)\n", "start to tray registered", median(starts.registered_ms),
              starts.registered_ms.size());
  const double popup = median(starts.popup_ms), bare = median(starts.bare_view_ms);
  std::printf("%-28s agent's popup %.0f ms, bare WebKitGTK view %.0f ms: %.2fx (medians of %zu and %zu)\n",
              "first paint, fresh process", popup, bare, bare > 0 ? popup / bare : 0.0, starts.popup_ms.size(),
              starts.bare_view_ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    DesktopSession::get();
    std::printf("agent %s; test build %s; idle %llds; hidden %llds; %d starts; load %s\n", options.agent.c_str(),
                options.test_agent.c_str(), static_cast<long long>(options.idle.count()),
                static_cast<long long>(options.hidden.count()), options.starts, load_average().c_str());
    Bench bench(options);
    const Starts starts = time_starts(bench, options);

    std::vector<Measured> idle;
    bool webkit_idle = false;
    {
      Bench::Agent agent(bench, options.agent);
      pump_for(SETTLE);
      idle = bench.measure_beside(agent, options.idle);
      print_measured("idle with nothing collected (a fresh home), the popup never shown", idle);
      webkit_idle = webkit_mapped(print_libraries(agent));
      print_tree("idle, popup never shown", sample_tree(agent.pid()));
      popup_phases(agent, options);
    }

    std::vector<Measured> collecting;
    bool webkit_collecting = false;
    {
      Backend backend;
      Bench::Agent agent(bench, options.test_agent, [&](Environment& environment) {
        environment["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = backend.ca_file().string();
        pelto::testing::write_file(pelto::testing::paths_seen_with(environment).agent_folder() / "configuration.json",
                                   pelto::testing::configuration("t-1"));
      });
      pump_for(SETTLE);
      const auto before = backend.calls();
      collecting = bench.measure_beside(agent, options.idle);
      print_measured("collecting against the fake backend (a configured home), the popup never shown", collecting);
      webkit_collecting = webkit_mapped(print_libraries(agent));
      std::printf("backend calls before the stretch / within it:");
      for (const auto& [call, count] : backend.calls()) {
        const auto it = before.find(call);
        const int earlier = it == before.end() ? 0 : it->second;
        std::printf(" %s %d/%d", call.c_str(), earlier, count - earlier);
      }
      std::printf("\n");
    }

    print_summary(starts, idle, collecting, webkit_idle, webkit_collecting);
    std::printf("load at the end: %s\n", load_average().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resident_footprint: %s\n", e.what());
    return 1;
  }
}
