#include "services/linux/x11_front_window_reader.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <limits.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelto::services::linux {
namespace {

// Longest property read, in 32-bit items: far more windows than any session holds.
constexpr std::uint32_t MAX_PROPERTY_ITEMS = 1U << 16;

constexpr std::string_view DELETED_SUFFIX = " (deleted)";

// Xlib's error handlers are process-wide, and their defaults end the process. Ours count the errors of
// the readers' connections and hand every other display's errors to the handlers that were there before.
struct ErrorRegistry {
  std::mutex mutex;
  std::vector<std::pair<Display*, std::atomic<std::uint64_t>*>> displays;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
  std::once_flag installed;

  std::atomic<std::uint64_t>* counter_of(Display* display) {
    std::lock_guard lock(mutex);
    for (auto& [d, counter] : displays) {
      if (d == display) return counter;
    }
    return nullptr;
  }
};

ErrorRegistry& registry() {
  static ErrorRegistry* instance = new ErrorRegistry();
  return *instance;
}

int on_x_error(Display* display, XErrorEvent* event) {
  auto& r = registry();
  if (auto* counter = r.counter_of(display)) {
    counter->fetch_add(1);
    return 0;
  }
  std::unique_lock lock(r.mutex);
  const XErrorHandler previous = r.previous;
  lock.unlock();
  return previous ? previous(display, event) : 0;
}

// For a reader's display the connection's exit handler runs next, and it only marks the connection lost.
int on_x_io_error(Display* display) {
  auto& r = registry();
  if (r.counter_of(display)) return 0;
  std::unique_lock lock(r.mutex);
  const XIOErrorHandler previous = r.previous_io;
  lock.unlock();
  return previous ? previous(display) : 0;
}

void register_display(Display* display, std::atomic<std::uint64_t>* counter) {
  auto& r = registry();
  std::call_once(r.installed, [&] {
    const XErrorHandler previous = XSetErrorHandler(on_x_error);
    const XIOErrorHandler previous_io = XSetIOErrorHandler(on_x_io_error);
    std::lock_guard lock(r.mutex);
    r.previous = previous;
    r.previous_io = previous_io;
  });
  std::lock_guard lock(r.mutex);
  r.displays.emplace_back(display, counter);
}

void unregister_display(Display* display, std::atomic<std::uint64_t>* counter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = std::find(r.displays.begin(), r.displays.end(), std::make_pair(display, counter));
  if (it != r.displays.end()) r.displays.erase(it);
}

enum AtomIndex { ACTIVE_WINDOW, WM_PID, CLIENT_LIST_STACKING, WINDOW_TYPE, TYPE_DESKTOP, TYPE_DOCK, ATOM_COUNT };

constexpr std::array<const char*, ATOM_COUNT> ATOM_NAMES = {"_NET_ACTIVE_WINDOW",          "_NET_WM_PID",
                                                            "_NET_CLIENT_LIST_STACKING",   "_NET_WM_WINDOW_TYPE",
                                                            "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK"};

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The XCB side of the Xlib connection. Errors come back with the replies, never as events, and are counted.
struct XcbLink {
  xcb_connection_t* xcb = nullptr;
  std::array<xcb_atom_t, ATOM_COUNT> atoms{};
  std::atomic<std::uint64_t>* errors = nullptr;

  // `error` by reference: it is read only once the reply call that fills it has run.
  template <class T>
  Reply<T> take(T* reply, xcb_generic_error_t*& error) {
    if (error != nullptr) {
      errors->fetch_add(1);
      std::free(error);
      error = nullptr;
    }
    return Reply<T>(reply);
  }

  xcb_get_property_cookie_t ask_property(xcb_window_t window, AtomIndex property, xcb_atom_t type) {
    return xcb_get_property(xcb, 0, window, atoms[property], type, 0, MAX_PROPERTY_ITEMS);
  }

  // Empty when the window is gone, lacks the property or holds another type.
  std::vector<std::uint32_t> items(xcb_get_property_cookie_t cookie, xcb_atom_t type) {
    xcb_generic_error_t* error = nullptr;
    const auto reply = take(xcb_get_property_reply(xcb, cookie, &error), error);
    if (!reply || reply->type != type || reply->format != 32) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
  }
};

// What one sample learns of its windows. Every fact asked before a collect goes out in one batch, and
// the X server answers each request on its own, so the cost of a sample grows with what it asks.
class WindowFacts {
 public:
  struct Details {
    bool desktop_element = false;
    bool viewable = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  explicit WindowFacts(XcbLink& link) : link_(link) {}

  void ask_pid(xcb_window_t window) {
    auto& entry = entries_[window];
    if (entry.pid_asked) return;
    entry.pid_asked = true;
    pid_requests_.push_back({window, link_.ask_property(window, WM_PID, XCB_ATOM_CARDINAL)});
  }

  void ask_details(xcb_window_t window) {
    auto& entry = entries_[window];
    if (entry.details_asked) return;
    entry.details_asked = true;
    detail_requests_.push_back({window, link_.ask_property(window, WINDOW_TYPE, XCB_ATOM_ATOM),
                                xcb_get_window_attributes(link_.xcb, window), xcb_get_geometry(link_.xcb, window)});
  }

  void collect() {
    for (const auto& request : pid_requests_) {
      const auto pid = link_.items(request.cookie, XCB_ATOM_CARDINAL);
      auto& entry = entries_[request.window];
      if (!pid.empty() && pid.front() != 0) entry.pid = pid.front();
      entry.pid_known = true;
    }
    for (const auto& request : detail_requests_) {
      auto& entry = entries_[request.window];
      for (const auto type : link_.items(request.type, XCB_ATOM_ATOM)) {
        if (type == link_.atoms[TYPE_DESKTOP] || type == link_.atoms[TYPE_DOCK]) entry.details.desktop_element = true;
      }
      xcb_generic_error_t* error = nullptr;
      if (const auto attributes =
              link_.take(xcb_get_window_attributes_reply(link_.xcb, request.attributes, &error), error)) {
        entry.details.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      }
      if (const auto geometry = link_.take(xcb_get_geometry_reply(link_.xcb, request.geometry, &error), error)) {
        entry.details.width = geometry->width;
        entry.details.height = geometry->height;
      }
      entry.details_known = true;
    }
    pid_requests_.clear();
    detail_requests_.clear();
  }

  bool knows_pid(xcb_window_t window) const { return find(window).pid_known; }
  bool knows_details(xcb_window_t window) const { return find(window).details_known; }
  std::optional<std::uint32_t> pid(xcb_window_t window) const { return find(window).pid; }
  const Details& details(xcb_window_t window) const { return find(window).details; }

 private:
  struct Entry {
    bool pid_asked = false;
    bool pid_known = false;
    std::optional<std::uint32_t> pid;
    bool details_asked = false;
    bool details_known = false;
    Details details;
  };
  struct PidRequest {
    xcb_window_t window;
    xcb_get_property_cookie_t cookie;
  };
  struct DetailRequest {
    xcb_window_t window;
    xcb_get_property_cookie_t type;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };

  const Entry& find(xcb_window_t window) const {
    static const Entry unknown;
    const auto it = entries_.find(window);
    return it == entries_.end() ? unknown : it->second;
  }

  XcbLink& link_;
  std::unordered_map<xcb_window_t, Entry> entries_;
  std::vector<PidRequest> pid_requests_;
  std::vector<DetailRequest> detail_requests_;
};

bool counts_as_front(const WindowFacts::Details& details) {
  return !details.desktop_element && details.viewable && details.width >= MIN_FRONT_WINDOW_SIZE &&
         details.height >= MIN_FRONT_WINDOW_SIZE;
}

}  // namespace

// Every decision rests on replies of this sample. What the last sample needed is only a guess of what to
// ask together with the root properties: when it holds, a sample costs one round trip; what it misses is
// asked for in a further batch.
struct X11FrontWindowReader::Connection {
  Display* display = nullptr;
  xcb_window_t root = 0;
  XcbLink link;
  std::vector<xcb_window_t> last_pid_windows;
  std::vector<xcb_window_t> last_detail_windows;
  bool lost = false;

  static void on_lost(Display*, void* connection) { static_cast<Connection*>(connection)->lost = true; }

  std::optional<FrontWindow> front_window(const std::filesystem::path& proc_root) {
    WindowFacts facts(link);
    const auto active_cookie = link.ask_property(root, ACTIVE_WINDOW, XCB_ATOM_WINDOW);
    const auto stacking_cookie = link.ask_property(root, CLIENT_LIST_STACKING, XCB_ATOM_WINDOW);
    for (const auto window : last_pid_windows) facts.ask_pid(window);
    for (const auto window : last_detail_windows) facts.ask_details(window);
    const auto active_items = link.items(active_cookie, XCB_ATOM_WINDOW);
    const auto stacking = link.items(stacking_cookie, XCB_ATOM_WINDOW);
    facts.collect();
    last_pid_windows.clear();
    last_detail_windows.clear();

    if (active_items.empty() || active_items.front() == XCB_WINDOW_NONE) return std::nullopt;
    const xcb_window_t active = active_items.front();
    last_pid_windows.push_back(active);
    if (!facts.knows_pid(active)) {
      facts.ask_pid(active);
      for (const auto window : stacking) facts.ask_pid(window);
      facts.collect();
    }
    const auto pid = facts.pid(active);
    if (!pid) return std::nullopt;

    // The list runs from bottom to top: walking it backwards meets the front window first.
    for (std::size_t i = stacking.size(); i-- > 0;) {
      const xcb_window_t window = stacking[i];
      last_pid_windows.push_back(window);
      if (!facts.knows_pid(window)) {
        for (std::size_t j = i + 1; j-- > 0;) facts.ask_pid(stacking[j]);
        facts.collect();
      }
      if (facts.pid(window) != pid) continue;
      last_detail_windows.push_back(window);
      if (!facts.knows_details(window)) {
        for (std::size_t j = i + 1; j-- > 0;) {
          if (facts.knows_pid(stacking[j]) && facts.pid(stacking[j]) == pid) facts.ask_details(stacking[j]);
        }
        facts.collect();
      }
      const auto& details = facts.details(window);
      if (!counts_as_front(details)) continue;
      FrontWindow front;
      front.window_number = window;
      front.process_id = *pid;
      front.width = details.width;
      front.height = details.height;
      auto application = read_process_application(proc_root, *pid);
      front.app_name = std::move(application.name);
      front.app_path = std::move(application.path);
      return front;
    }
    return std::nullopt;
  }
};

ProcessApplication read_process_application(const std::filesystem::path& proc_root, std::int64_t pid) {
  const auto folder = proc_root / std::to_string(pid);
  std::array<char, PATH_MAX> link{};
  const auto length = ::readlink((folder / "exe").c_str(), link.data(), link.size());
  if (length > 0 && static_cast<std::size_t>(length) < link.size()) {
    std::string_view text(link.data(), static_cast<std::size_t>(length));
    // A running program whose file was replaced (an update) keeps its name.
    if (text.size() > DELETED_SUFFIX.size() && text.ends_with(DELETED_SUFFIX))
      text.remove_suffix(DELETED_SUFFIX.size());
    std::filesystem::path executable(text);
    return {executable.filename().string(), executable};
  }
  std::ifstream comm(folder / "comm");
  std::string name;
  std::getline(comm, name);
  return {name, {}};
}

X11FrontWindowReader::X11FrontWindowReader(std::string display_name, std::filesystem::path proc_root)
    : display_name_(std::move(display_name)), proc_root_(std::move(proc_root)) {}

X11FrontWindowReader::~X11FrontWindowReader() { close_connection(); }

void X11FrontWindowReader::close_connection() {
  if (!connection_) return;
  // Errors of the closing requests still belong to this reader.
  XCloseDisplay(connection_->display);
  unregister_display(connection_->display, &x_errors_);
  connection_.reset();
}

std::uint64_t X11FrontWindowReader::x_error_count() const { return x_errors_.load(); }

std::optional<FrontWindow> X11FrontWindowReader::front_window() {
  if (!connection_) {
    Display* display = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (display == nullptr) return std::nullopt;
    auto connection = std::make_unique<Connection>();
    connection->display = display;
    connection->link.xcb = XGetXCBConnection(display);
    connection->link.errors = &x_errors_;
    connection->root = static_cast<xcb_window_t>(DefaultRootWindow(display));
    register_display(display, &x_errors_);
    // The default exit handler would end the process when the server goes away.
    XSetIOErrorExitHandler(display, Connection::on_lost, connection.get());
    std::array<char*, ATOM_COUNT> names{};
    std::array<Atom, ATOM_COUNT> atoms{};
    for (std::size_t i = 0; i < ATOM_COUNT; ++i) names[i] = const_cast<char*>(ATOM_NAMES[i]);
    XInternAtoms(display, names.data(), ATOM_COUNT, False, atoms.data());
    std::copy(atoms.begin(), atoms.end(), connection->link.atoms.begin());
    connection_ = std::move(connection);
  }
  auto front = connection_->front_window(proc_root_);
  if (connection_->lost || xcb_connection_has_error(connection_->link.xcb) != 0) {
    close_connection();
    return std::nullopt;
  }
  return front;
}

}  // namespace pelto::services::linux
