#include "services/linux/x11_front_window_reader.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "services/linux/front_window.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::x11_front_window_reader";

// Longest property read, in 32-bit items: far more windows than any session holds.
constexpr std::uint32_t MAX_PROPERTY_ITEMS = 1U << 16;
// Deepest nesting followed up from the focus; real toolkits stay within a handful of levels.
constexpr int MAX_ANCESTRY = 64;
// Levels from a window manager's frame down to the application window it holds.
constexpr int MAX_FRAME_DEPTH = 3;

enum AtomIndex {
  ACTIVE_WINDOW,
  WM_PID,
  CLIENT_LIST_STACKING,
  WINDOW_TYPE,
  TYPE_DESKTOP,
  TYPE_DOCK,
  WM_STATE,
  ATOM_COUNT
};

constexpr std::array<const char*, ATOM_COUNT> ATOM_NAMES = {
    "_NET_ACTIVE_WINDOW",          "_NET_WM_PID",
    "_NET_CLIENT_LIST_STACKING",   "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
    "WM_STATE"};

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Errors come back with the replies, never as events, and are counted.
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

  // Nothing when the window is gone, lacks the property or holds another type.
  std::optional<std::vector<std::uint32_t>> property(xcb_get_property_cookie_t cookie, xcb_atom_t type) {
    xcb_generic_error_t* error = nullptr;
    const auto reply = take(xcb_get_property_reply(xcb, cookie, &error), error);
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
  }

  std::vector<std::uint32_t> items(xcb_get_property_cookie_t cookie, xcb_atom_t type) {
    return property(cookie, type).value_or(std::vector<std::uint32_t>{});
  }
};

// What one sample learns of its windows. Every fact asked before a collect goes out in one batch, and
// the X server answers each request on its own, so the cost of a sample grows with what it asks.
//
// A window's process is either the one that the server knows for the client that created the window
// (a client is named by the high bits of every resource id it makes, so one request asks for all the
// clients of a batch), or the _NET_WM_PID the window states, one request each.
class WindowFacts {
 public:
  struct Details {
    bool exists = false;
    bool desktop_element = false;
    bool viewable = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  // `client_bits`: the bits of an id that name its client, where the server tells the clients' processes.
  WindowFacts(XcbLink& link, std::optional<std::uint32_t> client_bits) : link_(link), client_bits_(client_bits) {}

  void ask_pid(xcb_window_t window) {
    if (client_bits_) {
      const auto client = window & *client_bits_;
      if (clients_.try_emplace(client).second) client_requests_.push_back(client);
      return;
    }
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
    if (!client_requests_.empty()) collect_clients();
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
        entry.details.exists = true;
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

  bool knows_pid(xcb_window_t window) const {
    if (!client_bits_) return find(window).pid_known;
    const auto it = clients_.find(window & *client_bits_);
    return it != clients_.end() && it->second.known;
  }
  std::optional<std::uint32_t> pid(xcb_window_t window) const {
    if (!client_bits_) return find(window).pid;
    const auto it = clients_.find(window & *client_bits_);
    return it == clients_.end() ? std::nullopt : it->second.pid;
  }
  bool knows_details(xcb_window_t window) const { return find(window).details_known; }

  // Tells what is known of the window's process and shape.
  void describe(xcb_window_t window, X11Window& into) const {
    if (knows_pid(window)) {
      into.pid_known = true;
      into.pid = pid(window);
    }
    if (knows_details(window)) {
      const Details& details = find(window).details;
      into.shape_known = true;
      into.exists = details.exists;
      into.viewable = details.viewable;
      into.width = details.width;
      into.height = details.height;
      into.dock_or_desktop = details.desktop_element;
    }
  }

 private:
  struct Entry {
    bool pid_asked = false;
    bool pid_known = false;
    std::optional<std::uint32_t> pid;
    bool details_asked = false;
    bool details_known = false;
    Details details;
  };
  // A client that connected from another machine has no process here.
  struct Client {
    bool known = false;
    std::optional<std::uint32_t> pid;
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

  // Sent before any reply of the batch is awaited, so it still travels with the batch.
  void collect_clients() {
    std::vector<xcb_res_client_id_spec_t> queries;
    queries.reserve(client_requests_.size());
    for (const auto client : client_requests_) queries.push_back({client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
    const auto cookie =
        xcb_res_query_client_ids(link_.xcb, static_cast<std::uint32_t>(queries.size()), queries.data());
    xcb_generic_error_t* error = nullptr;
    if (const auto reply = link_.take(xcb_res_query_client_ids_reply(link_.xcb, cookie, &error), error)) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        const auto& [asked, length] = *it.data;
        if ((asked.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
        if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
        const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
        const auto client = clients_.find(asked.client & *client_bits_);
        if (pid != 0 && client != clients_.end()) client->second.pid = pid;
      }
    }
    for (const auto client : client_requests_) clients_[client].known = true;
    client_requests_.clear();
  }

  const Entry& find(xcb_window_t window) const {
    static const Entry unknown;
    const auto it = entries_.find(window);
    return it == entries_.end() ? unknown : it->second;
  }

  XcbLink& link_;
  std::optional<std::uint32_t> client_bits_;
  std::unordered_map<xcb_window_t, Entry> entries_;
  std::unordered_map<std::uint32_t, Client> clients_;
  std::vector<PidRequest> pid_requests_;
  std::vector<std::uint32_t> client_requests_;
  std::vector<DetailRequest> detail_requests_;
};

static_assert(X11_NONE == XCB_WINDOW_NONE && X11_NONE == XCB_INPUT_FOCUS_NONE &&
              X11_POINTER_ROOT == XCB_INPUT_FOCUS_POINTER_ROOT);

bool counts_as_front(const X11Window& window) {
  return !window.dock_or_desktop && window.viewable && window.width >= MIN_FRONT_WINDOW_SIZE &&
         window.height >= MIN_FRONT_WINDOW_SIZE;
}

// The window's facts where the part is known, else null.
const X11Window* known(const X11Desktop& desktop, std::uint32_t window, bool X11Window::*part) {
  const auto it = desktop.windows.find(window);
  return it != desktop.windows.end() && it->second.*part ? &it->second : nullptr;
}

// The managed window within the child of the root under the pointer, else that child; one level of the
// tree asked at a time.
std::optional<std::uint32_t> pointed_top_level(const X11Desktop& desktop, X11Questions& questions) {
  if (!desktop.pointer_child) {
    questions.pointer_child = true;
    return std::nullopt;
  }
  if (*desktop.pointer_child == X11_NONE) return std::nullopt;
  std::vector<std::uint32_t> level{*desktop.pointer_child};
  for (int depth = 0; depth < MAX_FRAME_DEPTH && !level.empty(); ++depth) {
    for (const auto window : level) {
      if (!known(desktop, window, &X11Window::tree_known)) questions.trees.push_back(window);
    }
    if (!questions.trees.empty()) return std::nullopt;
    std::vector<std::uint32_t> below;
    for (const auto window : level) {
      const X11Window& facts = desktop.windows.at(window);
      if (facts.managed) return window;
      below.insert(below.end(), facts.children.begin(), facts.children.end());
    }
    level = std::move(below);
  }
  return *desktop.pointer_child;
}

// The application window that holds the focus: the first window from the focus up that a window manager
// marked as managed (WM_STATE), else the child of the root it lies in. Where the focus follows the
// pointer, the window under the pointer takes the keys.
std::optional<std::uint32_t> focused_top_level(const X11Desktop& desktop, X11Questions& questions) {
  if (!desktop.focus) {
    questions.focus = true;
    return std::nullopt;
  }
  if (*desktop.focus == X11_NONE || *desktop.focus == desktop.root) return std::nullopt;
  if (*desktop.focus == X11_POINTER_ROOT) return pointed_top_level(desktop, questions);
  std::uint32_t window = *desktop.focus;
  for (int depth = 0; depth < MAX_ANCESTRY; ++depth) {
    const X11Window* facts = known(desktop, window, &X11Window::tree_known);
    if (facts == nullptr) {
      questions.trees.push_back(window);
      return std::nullopt;
    }
    if (facts->managed) return window;
    if (!facts->parent) return std::nullopt;
    if (*facts->parent == desktop.root || *facts->parent == X11_NONE) return window;
    window = *facts->parent;
  }
  return std::nullopt;
}

}  // namespace

X11Choice choose_x11_front_window(const X11Desktop& desktop) {
  X11Choice choice;
  X11Questions& questions = choice.questions;
  std::optional<std::uint32_t> active;
  if (desktop.active) {
    if (*desktop.active != X11_NONE) active = desktop.active;
  } else {
    active = focused_top_level(desktop, questions);
    if (!questions.empty()) return choice;
  }
  if (!active) return choice;

  const auto pid_unknown = [&](std::uint32_t window) { return !known(desktop, window, &X11Window::pid_known); };
  choice.pids_read.push_back(*active);
  choice.shapes_read.push_back(*active);
  // A window that is gone tells no process: its id may already be another client's. Its process is read
  // only together with its shape, which tells whether it still exists.
  const X11Window* front = known(desktop, *active, &X11Window::shape_known);
  if (front == nullptr || !front->pid_known) {
    if (pid_unknown(*active)) questions.pids.push_back(*active);
    if (front == nullptr) questions.shapes.push_back(*active);
    if (desktop.stacking) {
      for (const auto window : *desktop.stacking) {
        if (pid_unknown(window)) questions.pids.push_back(window);
      }
    }
    return choice;
  }
  if (!front->pid || !front->exists) return choice;
  const std::uint32_t pid = *front->pid;

  if (!desktop.stacking) {
    if (counts_as_front(*front)) choice.front = active;
    return choice;
  }

  // The list runs from bottom to top: walking it backwards meets the front window first.
  const auto& stacking = *desktop.stacking;
  for (std::size_t i = stacking.size(); i-- > 0;) {
    const std::uint32_t window = stacking[i];
    choice.pids_read.push_back(window);
    if (pid_unknown(window)) {
      for (std::size_t j = i + 1; j-- > 0;) {
        if (pid_unknown(stacking[j])) questions.pids.push_back(stacking[j]);
      }
      return choice;
    }
    const X11Window& facts = desktop.windows.at(window);
    if (facts.pid != pid) continue;
    choice.shapes_read.push_back(window);
    if (!facts.shape_known) {
      for (std::size_t j = i + 1; j-- > 0;) {
        const X11Window* other = known(desktop, stacking[j], &X11Window::pid_known);
        if (other != nullptr && other->pid == pid && !other->shape_known) questions.shapes.push_back(stacking[j]);
      }
      return choice;
    }
    if (counts_as_front(facts)) {
      choice.front = window;
      return choice;
    }
  }
  return choice;
}

// Every decision rests on replies of this sample. What the last sample needed is only a guess of what to
// ask together with the root properties: when it holds, a sample costs one round trip; what it misses is
// asked for in a further batch.
struct X11FrontWindowReader::Connection {
  XcbLink link;
  xcb_window_t root = 0;
  // The bits of a resource id that name the client that created it.
  std::uint32_t client_bits = 0;
  bool server_knows_clients = false;
  bool told_no_active_window = false;
  // The last sample read an active window of none.
  bool named_no_active_window = false;
  std::vector<xcb_window_t> last_pid_windows;
  std::vector<xcb_window_t> last_detail_windows;

  ~Connection() { xcb_disconnect(link.xcb); }

  // Nothing when the server cannot be reached.
  static std::unique_ptr<Connection> open(const std::string& display_name, std::atomic<std::uint64_t>& errors) {
    int screen_number = 0;
    auto connection = std::make_unique<Connection>();
    connection->link.xcb = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
    connection->link.errors = &errors;
    if (connection->lost()) return nullptr;
    xcb_connection_t* xcb = connection->link.xcb;
    const xcb_setup_t* setup = xcb_get_setup(xcb);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return nullptr;
    connection->root = screens.data->root;
    connection->client_bits = ~setup->resource_id_mask;

    xcb_prefetch_extension_data(xcb, &xcb_res_id);
    std::array<xcb_intern_atom_cookie_t, ATOM_COUNT> atom_cookies{};
    for (std::size_t i = 0; i < ATOM_COUNT; ++i) {
      atom_cookies[i] = xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(std::string_view(ATOM_NAMES[i]).size()),
                                        ATOM_NAMES[i]);
    }
    const auto* res = xcb_get_extension_data(xcb, &xcb_res_id);
    std::optional<xcb_res_query_version_cookie_t> version_cookie;
    if (res != nullptr && res->present) version_cookie = xcb_res_query_version(xcb, 1, 2);
    xcb_generic_error_t* error = nullptr;
    for (std::size_t i = 0; i < ATOM_COUNT; ++i) {
      if (const auto reply = connection->link.take(xcb_intern_atom_reply(xcb, atom_cookies[i], &error), error)) {
        connection->link.atoms[i] = reply->atom;
      }
    }
    if (version_cookie) {
      // Client ids came with version 1.2.
      const auto version = connection->link.take(xcb_res_query_version_reply(xcb, *version_cookie, &error), error);
      connection->server_knows_clients =
          version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
    if (connection->lost()) return nullptr;
    return connection;
  }

  bool lost() const { return xcb_connection_has_error(link.xcb) != 0; }

  std::optional<FrontWindow> front_window(const std::filesystem::path& proc_root) {
    WindowFacts facts(link, server_knows_clients ? std::optional(client_bits) : std::nullopt);
    const auto active_cookie = link.ask_property(root, ACTIVE_WINDOW, XCB_ATOM_WINDOW);
    const auto stacking_cookie = link.ask_property(root, CLIENT_LIST_STACKING, XCB_ATOM_WINDOW);
    for (const auto window : last_pid_windows) facts.ask_pid(window);
    for (const auto window : last_detail_windows) facts.ask_details(window);
    // The facts first: their collect sends what it still holds back before it awaits a reply.
    facts.collect();
    X11Desktop desktop{.root = root};
    if (const auto active = link.property(active_cookie, XCB_ATOM_WINDOW)) {
      desktop.active = active->empty() ? X11_NONE : active->front();
    }
    desktop.stacking = link.property(stacking_cookie, XCB_ATOM_WINDOW);
    named_no_active_window = desktop.active == X11_NONE;
    if (!desktop.active && !desktop.stacking && !told_no_active_window) {
      told_no_active_window = true;
      log::warn(TARGET,
                "The window manager sets neither _NET_ACTIVE_WINDOW nor _NET_CLIENT_LIST_STACKING: the front "
                "application is taken from the window that holds the input focus.");
    }

    // The choice is told what the facts know of the windows asked for so far, the active one and the list's
    // (where the server tells a client's process, the answer for one window holds for all of the client's).
    std::vector<xcb_window_t> described = last_pid_windows;
    described.insert(described.end(), last_detail_windows.begin(), last_detail_windows.end());
    if (desktop.active && *desktop.active != X11_NONE) described.push_back(*desktop.active);
    if (desktop.stacking) described.insert(described.end(), desktop.stacking->begin(), desktop.stacking->end());
    desktop.windows.reserve(described.size());
    for (;;) {
      for (const auto window : described) facts.describe(window, desktop.windows[window]);
      auto choice = choose_x11_front_window(desktop);
      const X11Questions& questions = choice.questions;
      if (questions.empty()) {
        last_pid_windows = std::move(choice.pids_read);
        last_detail_windows = std::move(choice.shapes_read);
        if (!choice.front) return std::nullopt;
        return front(*choice.front, desktop.windows.at(*choice.front), proc_root);
      }
      if (questions.focus) desktop.focus = input_focus();
      if (questions.pointer_child) desktop.pointer_child = child_under_pointer();
      if (!questions.trees.empty()) read_trees(questions.trees, desktop);
      for (const auto window : questions.pids) facts.ask_pid(window);
      for (const auto window : questions.shapes) facts.ask_details(window);
      facts.collect();
      described.insert(described.end(), questions.pids.begin(), questions.pids.end());
      described.insert(described.end(), questions.shapes.begin(), questions.shapes.end());
    }
  }

  std::uint32_t input_focus() {
    xcb_generic_error_t* error = nullptr;
    const auto focus = link.take(xcb_get_input_focus_reply(link.xcb, xcb_get_input_focus(link.xcb), &error), error);
    return focus ? focus->focus : X11_NONE;
  }

  std::uint32_t child_under_pointer() {
    xcb_generic_error_t* error = nullptr;
    const auto pointer = link.take(xcb_query_pointer_reply(link.xcb, xcb_query_pointer(link.xcb, root), &error), error);
    return pointer ? pointer->child : X11_NONE;
  }

  // Whether each window is managed, its parent and its children, in one batch.
  void read_trees(const std::vector<std::uint32_t>& windows, X11Desktop& desktop) {
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_query_tree_cookie_t>> cookies;
    for (const auto window : windows) {
      cookies.emplace_back(link.ask_property(window, WM_STATE, link.atoms[WM_STATE]), xcb_query_tree(link.xcb, window));
    }
    xcb_generic_error_t* error = nullptr;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      X11Window& facts = desktop.windows[windows[i]];
      facts.managed = link.property(cookies[i].first, link.atoms[WM_STATE]).has_value();
      facts.parent.reset();
      facts.children.clear();
      if (const auto tree = link.take(xcb_query_tree_reply(link.xcb, cookies[i].second, &error), error)) {
        facts.parent = tree->parent;
        const auto* children = xcb_query_tree_children(tree.get());
        facts.children.assign(children, children + xcb_query_tree_children_length(tree.get()));
      }
      facts.tree_known = true;
    }
  }

  static std::optional<FrontWindow> front(xcb_window_t window, const X11Window& facts,
                                          const std::filesystem::path& proc_root) {
    auto front = focused_window_front({*facts.pid, facts.width, facts.height}, proc_root);
    if (front) front->window_number = window;
    return front;
  }
};

X11FrontWindowReader::X11FrontWindowReader(std::string display_name, std::filesystem::path proc_root, bool xwayland)
    : display_name_(std::move(display_name)), proc_root_(std::move(proc_root)), xwayland_(xwayland) {}

X11FrontWindowReader::~X11FrontWindowReader() { close_connection(); }

void X11FrontWindowReader::close_connection() { connection_.reset(); }

std::uint64_t X11FrontWindowReader::x_error_count() const { return x_errors_.load(); }

std::optional<FrontWindow> X11FrontWindowReader::front_window() {
  nothing_in_front_ = false;
  if (!connection_) connection_ = Connection::open(display_name_, x_errors_);
  if (!connection_) return std::nullopt;
  auto front = connection_->front_window(proc_root_);
  if (connection_->lost()) {
    close_connection();
    return std::nullopt;
  }
  nothing_in_front_ = xwayland_ && connection_->named_no_active_window;
  return front;
}

}  // namespace pelto::services::linux
