/*
 * Drives an X server for tests in two ways. X11Desk holds its own Xlib connection and writes the
 * root and window properties a window manager would. X11Peer starts a separate process, reads its
 * "pid N" greeting over a pipe, then asks it over that pipe to create windows, so the server
 * records another client as their owner. add_window hands creation to a peer when one is named and
 * remembers those windows, so the desk's destructor can destroy them. Every change ends in an
 * XSync, so a test reads settled server state as soon as a call returns.
 */
#include "support/x11_desk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/agent_process.h"
#include "support/polling.h"

extern char** environ;

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;

// One bound for every wait on the peer: the whole of one read_line, and the search for the
// launcher's child.
constexpr auto PEER_ANSWER_TIMEOUT = 20s;

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Xlib takes format-32 data as an array of C longs, whatever the size of long, so unsigned long
// items can be passed as they are; PropModeReplace drops any earlier value.
void set_longs(Display* display, Window window, const char* property, Atom type, std::vector<unsigned long> items) {
  XChangeProperty(display, window, atom(display, property), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

// A child of `parent` among the processes now, or 0.
pid_t running_child_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // Scanning from the last ')' keeps a name with spaces or parentheses from shifting the fields;
    // the first process whose parent field matches is returned.
    if (std::sscanf(text.c_str() + end_of_name + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return 0;
}

// The child that `parent` started, once there is one (the launcher forks the peer).
pid_t child_of(pid_t parent) {
  pid_t child = 0;
  // Retries every 10 ms for up to PEER_ANSWER_TIMEOUT; the assignment inside the lambda keeps the
  // pid that ended the wait.
  if (!poll_until([&] { return (child = running_child_of(parent)) != 0; }, PEER_ANSWER_TIMEOUT, 10ms)) {
    throw std::runtime_error("the launcher started no peer");
  }
  return child;
}

}  // namespace

X11Peer::X11Peer(const std::string& display, const std::vector<std::string>& launcher) {
  int to[2];
  int from[2];
  // Both pipes are close-on-exec; the dup2 actions give the child copies without that flag as
  // stdin and stdout, so only those two ends reach the peer.
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = launcher;
  // The peer and then the display follow the launcher's words, e.g. {"unshare", "--pid", "--fork",
  // ".../tests/x11-desk-peer", ":5"}; with no launcher the peer itself is args[0], looked up on
  // PATH by posix_spawnp.
  argv.push_back((binary_dir() / "tests" / program_name()).string());
  argv.push_back(display);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
  const int rc = posix_spawnp(&launched_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the write end of one pipe and the read end of the other, so a peer that
  // ends shows up as end of file in read_line.
  close(to[0]);
  close(from[1]);
  to_peer_ = to[1];
  from_peer_ = from[0];
  if (rc != 0) {
    close(to_peer_);
    close(from_peer_);
    throw std::runtime_error("cannot start " + argv.front());
  }
  // The peer's first line must be "pid N", where N is its pid in its own namespace, e.g. 1 when
  // the launcher makes it the first process of a new pid namespace.
  const auto greeting = read_line();
  if (greeting.rfind("pid ", 0) != 0) throw std::runtime_error("the peer did not start: " + greeting);
  own_pid_ = std::stol(greeting.substr(4));
  // With no launcher the spawned process is the peer; otherwise the launcher forked it, and the
  // peer is found as the launcher's child.
  pid_ = launcher.empty() ? launched_ : child_of(launched_);
}

X11Peer::~X11Peer() {
  // Both pipes are closed first, so the peer reads end of file; waitpid then reaps the launched
  // process and blocks until it ends.
  close(to_peer_);
  close(from_peer_);
  waitpid(launched_, nullptr, 0);
}

unsigned long X11Peer::create_window(unsigned long parent, unsigned width, unsigned height) {
  // A request is one line, e.g. "window 0 100 100\n" for a 100 x 100 child of the root; the answer
  // line is the new window id in decimal, and stoul throws if it is anything else.
  const auto request = "window " + std::to_string(parent) + " " + std::to_string(width) + " " +
                       std::to_string(height) + "\n";
  if (write(to_peer_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("the peer is gone");
  }
  return std::stoul(read_line());
}

std::string X11Peer::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + PEER_ANSWER_TIMEOUT;
  // Bytes past the first newline stay in buffered_ for the next call, so two answers that arrive
  // in one read are both kept; the deadline covers the whole line, not each poll.
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{from_peer_, POLLIN, 0};
    // The remaining time is checked before poll because a negative poll timeout would wait
    // forever; a timeout or a poll error throws.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("the peer did not answer");
    }
    char chunk[256];
    const auto n = read(from_peer_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the peer ended");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  const auto end = buffered_.find('\n');
  auto line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

// Starts from a root with neither _NET_ACTIVE_WINDOW nor _NET_CLIENT_LIST_STACKING, so values left
// by an earlier desk on the same server are not read as this one's.
X11Desk::X11Desk(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
  const Window root = DefaultRootWindow(display_);
  XDeleteProperty(display_, root, atom(display_, "_NET_ACTIVE_WINDOW"));
  XDeleteProperty(display_, root, atom(display_, "_NET_CLIENT_LIST_STACKING"));
  sync();
}

X11Desk::~X11Desk() {
  const Window root = DefaultRootWindow(display_);
  XDeleteProperty(display_, root, atom(display_, "_NET_ACTIVE_WINDOW"));
  XDeleteProperty(display_, root, atom(display_, "_NET_CLIENT_LIST_STACKING"));
  // Returns the input focus to pointer-root, whatever focus() last set.
  XSetInputFocus(display_, POINTER_ROOT, RevertToPointerRoot, CurrentTime);
  // A peer may live on; its windows must not show on the next desk. Some may be gone already.
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (const auto window : peer_windows_) XDestroyWindow(display_, window);
  // The XSync runs while the silent handler is still installed, so errors from windows that are
  // already gone arrive before the old handler comes back.
  XSync(display_, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display_);
}

unsigned long X11Desk::add_window(const WindowShape& shape) {
  const Window parent = shape.parent == 0 ? DefaultRootWindow(display_) : shape.parent;
  Window window = 0;
  if (shape.creator != nullptr) {
    window = shape.creator->create_window(parent, shape.width, shape.height);
    peer_windows_.push_back(window);
  } else {
    window = XCreateSimpleWindow(display_, parent, 0, 0, shape.width, shape.height, 0, 0, 0);
  }
  if (shape.pid) {
    // CREATORS_PID becomes the pid the creator states for itself: the peer's own_pid(), which
    // inside another pid namespace differs from pid(), or this test process's pid.
    const long creators = shape.creator != nullptr ? shape.creator->own_pid() : static_cast<long>(getpid());
    set_pid(window, *shape.pid == CREATORS_PID ? creators : *shape.pid);
  }
  if (!shape.type.empty()) {
    set_longs(display_, window, "_NET_WM_WINDOW_TYPE", XA_ATOM, {atom(display_, shape.type.c_str())});
  }
  if (shape.managed) {
    // WM_STATE has the type WM_STATE itself and two items, the state and an icon window, here
    // NormalState and None.
    const Atom wm_state = atom(display_, "WM_STATE");
    set_longs(display_, window, "WM_STATE", wm_state, {NormalState, None});
  }
  // Every property is written before the map, so a reader that sees the window mapped already
  // finds them set.
  if (shape.mapped) XMapWindow(display_, window);
  sync();
  return window;
}

void X11Desk::destroy_window(unsigned long window) {
  XDestroyWindow(display_, window);
  sync();
}

void X11Desk::unmap_window(unsigned long window) {
  XUnmapWindow(display_, window);
  sync();
}

void X11Desk::resize_window(unsigned long window, unsigned width, unsigned height) {
  XResizeWindow(display_, window, width, height);
  sync();
}

void X11Desk::set_pid(unsigned long window, long pid) {
  set_longs(display_, window, "_NET_WM_PID", XA_CARDINAL, {static_cast<unsigned long>(pid)});
  sync();
}

void X11Desk::set_stacking(const std::vector<unsigned long>& front_to_back) {
  // {A, B, C} given front to back is written as C, B, A.
  std::vector<unsigned long> bottom_to_top(front_to_back.rbegin(), front_to_back.rend());
  set_longs(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, bottom_to_top);
  sync();
}

void X11Desk::set_active(std::optional<unsigned long> window) {
  const Window root = DefaultRootWindow(display_);
  if (window) {
    set_longs(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {*window});
  } else {
    XDeleteProperty(display_, root, atom(display_, "_NET_ACTIVE_WINDOW"));
  }
  sync();
}

void X11Desk::focus(unsigned long window) {
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  sync();
}

// XSync returns once the server has handled every request sent so far, so other connections see
// each change when a method returns.
void X11Desk::sync() { XSync(display_, False); }

}  // namespace pelto::testing
