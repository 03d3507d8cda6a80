#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/child_process.h"
#include "corvane.pb.h"
#include "extension.grpc.pb.h"
#include "fakes/fake_backend.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/main_loop.h"
#include "support/panel.h"
#include "support/stand_in_portal.h"
#include "support/stand_in_watcher.h"
#include "support/temp_dir.h"
#include "support/wayland_session.h"
#include "support/web_processes.h"
#include "support/x11_properties.h"

// Last: Xlib defines macros (None, Status, Bool) that the headers above must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <gio/gio.h>

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;

// The endpoint compiled into corvane-agent-test.
constexpr std::uint16_t TEST_BACKEND_PORT = 47443;

// The agent's windows as the X server and the window manager see them, from a connection of the test's own.
class Screen {
 public:
  struct Geometry {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
  };

  explicit Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    // A window that goes away between two requests must not end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root_ = DefaultRootWindow(display_);
  }
  ~Screen() {
    if (own_window_ != 0) XDestroyWindow(display_, own_window_);
    XCloseDisplay(display_);
  }

  // The managed top-level window of the process, while the window manager lists it.
  std::optional<Window> managed_window_of(pid_t pid) {
    for (const Window window : windows(root_, "_NET_CLIENT_LIST")) {
      const auto pids = cardinals(window, "_NET_WM_PID");
      if (!pids.empty() && static_cast<pid_t>(pids[0]) == pid) return window;
    }
    return std::nullopt;
  }

  std::optional<Window> active() {
    const auto found = windows(root_, "_NET_ACTIVE_WINDOW");
    if (found.empty() || found[0] == 0) return std::nullopt;
    return found[0];
  }

  // WM_CLASS: the instance and the class, the names the desktop knows the application by.
  std::pair<std::string, std::string> window_class(Window window) {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint) == 0) return {};
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return names;
  }

  // Whether the keys go to the window: the X server's input focus is on it or inside it.
  bool has_input_focus(Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    while (focus != 0 && focus != PointerRoot && focus != root_) {
      if (focus == window) return true;
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, focus, &root, &parent, &children, &count) == 0) return false;
      if (children != nullptr) XFree(children);
      focus = parent;
    }
    return false;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  Geometry geometry(Window window) {
    Geometry g;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    Window child = 0;
    XTranslateCoordinates(display_, window, root_, 0, 0, &g.x, &g.y, &child);
    g.width = static_cast<unsigned>(attributes.width);
    g.height = static_cast<unsigned>(attributes.height);
    return g;
  }

  // Whether a menu or an option list is shown: an override-redirect window on the root, as toolkits map them.
  bool popup_list_shown() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (XQueryTree(display_, root_, &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes{};
        shown = XGetWindowAttributes(display_, children[i], &attributes) != 0 && attributes.override_redirect &&
                attributes.map_state == IsViewable && attributes.width > 20 && attributes.height > 20;
      }
    }
    if (children != nullptr) XFree(children);
    return shown;
  }

  // The colour shown at a screen position, 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(display_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0x1000000;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
  }

  // A wallpaper of one colour, as desktops set it: the root's background and the _XROOTPMAP_ID pixmap
  // that compositing managers paint.
  void set_backdrop(unsigned long colour) {
    const int screen = DefaultScreen(display_);
    const Pixmap wallpaper = XCreatePixmap(display_, root_, 8, 8, static_cast<unsigned>(DefaultDepth(display_, screen)));
    GC gc = XCreateGC(display_, wallpaper, 0, nullptr);
    XSetForeground(display_, gc, colour);
    XFillRectangle(display_, wallpaper, gc, 0, 0, 8, 8);
    XFreeGC(display_, gc);
    XChangeProperty(display_, root_, XInternAtom(display_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&wallpaper), 1);
    XSetWindowBackgroundPixmap(display_, root_, wallpaper);
    XClearWindow(display_, root_);
    XSync(display_, False);
  }

  bool compositing_manager_runs() {
    return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False)) != 0;
  }

  // Whether the window is cut to a shape of its own (the X shape extension's bounding shape).
  bool shaped(Window window) {
    Bool bounding = False, clip = False;
    int x = 0, y = 0, cx = 0, cy = 0;
    unsigned w = 0, h = 0, cw = 0, ch = 0;
    return XShapeQueryExtents(display_, window, &bounding, &x, &y, &w, &h, &clip, &cx, &cy, &cw, &ch) != 0 &&
           bounding;
  }

  // A real click of the first button at a screen position, through the X server's test extension.
  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XFlush(display_);
  }

  // A real key press and release, by key symbol.
  void key(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    XFlush(display_);
  }

  // Maps a window of the test's own and asks the window manager to give it the focus.
  Window focus_own_window() {
    own_window_ = XCreateSimpleWindow(display_, root_, 50, 500, 200, 100, 0, 0, 0xffffff);
    XMapWindow(display_, own_window_);
    XSync(display_, False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = own_window_;
    event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: honoured whatever the focus rules say
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
    return own_window_;
  }

 private:
  std::vector<unsigned long> cardinals(Window window, const char* property) {
    return cardinals_of(display_, window, property);
  }
  std::vector<Window> windows(Window window, const char* property) {
    const auto values = cardinals(window, property);
    return {values.begin(), values.end()};
  }

  Display* display_;
  Window root_ = 0;
  Window own_window_ = 0;
};

::corvane::GetOrganizationResponse organization() {
  ::corvane::GetOrganizationResponse response;
  auto* organization = response.mutable_organization();
  organization->set_id("org-1");
  organization->set_name("Acme Robotics");
  auto* structure = organization->add_structures();
  structure->set_id("s-1");
  structure->set_name("Field Sales");
  for (const auto& [id, name] : {std::pair{"t-1", "North"}, std::pair{"t-2", "South"}}) {
    auto* team = structure->add_teams();
    team->set_id(id);
    team->set_name(name);
  }
  return response;
}

// The environment of the test build of the agent on the test's desktop with its own home: the test CA for the
// fake backend, gRPC quiet, and the extra variables over all that.
std::map<std::string, std::string> agent_environment(const std::filesystem::path& home,
                                                     const std::map<std::string, std::string>& extra = {}) {
  auto environment = DesktopSession::get().environment_for(home);
  environment["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = TestCertificates::shared().ca_file.string();
  environment["GRPC_VERBOSITY"] = "NONE";
  for (const auto& [name, value] : extra) environment[name] = value;
  return environment;
}

// WebKit's library is mapped into the process.
bool maps_webkit(pid_t pid) { return maps_file(pid, "/libwebkit2gtk-4.1.so"); }

// The test build of the agent on a desktop of its own, with the fake backend at its compiled-in endpoint
// and a tray host that it registers its icon with.
class AgentWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DesktopSession::get(); }

  void start_agent(const std::map<std::string, std::string>& extra = {},
                   const std::filesystem::path& program = binary_dir() / "corvane-agent-test") {
    agent = std::make_unique<AgentProcess>(program, agent_environment(home.path(), extra), output.path());
  }

  // Left click on the tray icon as the tray host sends it.
  void activate(int x, int y) { watcher.tell_item("Activate", g_variant_new("(ii)", x, y)); }

  std::optional<Window> shown_popup() {
    const auto window = screen.managed_window_of(agent->pid());
    if (window && screen.viewable(*window)) return window;
    return std::nullopt;
  }

  bool popup_hidden(Window window) { return !screen.viewable(window); }

  // Starts the agent and clicks its tray icon at 1000,24; the popup once it stands under the icon (825,44 at
  // its first width), or nothing, with the failure recorded.
  std::optional<std::pair<Window, Screen::Geometry>> open_popup_under_icon(
      const std::map<std::string, std::string>& extra = {}) {
    start_agent(extra);
    if (!pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s)) {
      ADD_FAILURE() << "the agent never got as far as its tray icon\n" << log_of_agent();
      return std::nullopt;
    }
    activate(1000, 24);
    std::optional<Window> popup;
    if (!pump_until([&] { return (popup = shown_popup()).has_value(); }, 30s)) {
      ADD_FAILURE() << "the click does not show the popup\n" << log_of_agent();
      return std::nullopt;
    }
    Screen::Geometry at;
    if (!pump_until([&] { return (at = screen.geometry(*popup)).x == 825 && at.y == 44; }, 10s)) {
      ADD_FAILURE() << "the popup is at " << at.x << "," << at.y;
      return std::nullopt;
    }
    return std::pair{*popup, at};
  }

  std::string log_of_agent() const { return agent->standard_output() + agent->standard_error(); }

  // A picture of the screen, or of a part of it, under the build folder's test-output.
  void screenshot(const std::string& name, std::optional<Screen::Geometry> part = std::nullopt) {
    const auto file = binary_dir() / "test-output" / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    std::vector<std::string> command = {"import", "-display", DesktopSession::get().display(), "-window", "root"};
    if (part) {
      command.insert(command.end(), {"-crop", std::to_string(part->width) + "x" + std::to_string(part->height) + "+" +
                                                  std::to_string(part->x) + "+" + std::to_string(part->y),
                                     "+repage"});
    }
    command.push_back(file.string());
    const auto shot = run_process(command);
    EXPECT_TRUE(shot && shot->exit_status == 0) << "import failed for " << name;
    std::cout << "screenshot: " << file.string() << std::endl;
  }

  FakeBackend backend{TEST_BACKEND_PORT};
  TempDir home;
  TempDir output;
  StandInWatcher watcher{DesktopSession::get().bus_address()};
  Screen screen{DesktopSession::get().display()};
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(AgentWindow, TrayClicksShowAndHideThePopupUnderTheIcon) {
  write_file(home.path() / ".config/Corvane/configuration.json",
             R"({"ApiKey":"agent-key","Structure":"s-1","Team":null})");
  // Start-up's token exchange is refused; the page's first refresh then gets a token.
  backend.queue_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAVAILABLE, "starting"));
  backend.set_answer(BackendCall::GetOrganization, Answer::with(organization()));
  start_agent();

  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << "the tray item never registered\n" << log_of_agent();
  ASSERT_TRUE(agent->running()) << log_of_agent();
  EXPECT_EQ(watcher.registrations[0].first.rfind("org.kde.StatusNotifierItem-", 0), 0u);

  // Until the popup is first shown, its page is not loaded: no web process, no page command, not even WebKit's
  // libraries in the agent.
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::Authenticate, 1, 60s)) << log_of_agent();
  pump_for(1s);
  EXPECT_EQ(web_processes(agent->pid()), std::vector<std::string>{});
  EXPECT_FALSE(maps_webkit(agent->pid()));
  EXPECT_EQ(backend.calls(BackendCall::Authenticate).size(), 1u);
  EXPECT_FALSE(screen.managed_window_of(agent->pid()).has_value()) << "the popup starts hidden";

  activate(1000, 24);
  std::optional<Window> popup;
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) && screen.active() == popup; }))
      << "the popup was not shown with the focus\n" << log_of_agent();
  Screen::Geometry at;
  ASSERT_TRUE(pump_until([&] {
    at = screen.geometry(*popup);
    return at.x == 1000 - static_cast<int>(at.width / 2) + 35 && at.y == 44;
  }, 10s)) << "at " << at.x << "," << at.y << " with width " << at.width;
  // The product's name, not the executable's, is what the desktop shows for it.
  EXPECT_EQ(screen.window_class(*popup).second, "Corvane");
  EXPECT_TRUE(maps_webkit(agent->pid()));

  // The page loads and asks for the connection state: a second exchange after start-up's.
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::Authenticate, 2, 60s)) << log_of_agent();
  for (const auto& call : backend.calls(BackendCall::Authenticate)) {
    EXPECT_EQ(call.request_as<::corvane::AuthenticateRequest>().api_key(), "agent-key");
  }
  // Connected without a team: the page asks for the organisation through the shared client, which start-up
  // left without a token.
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::GetOrganization, 1, 30s)) << log_of_agent();
  pump_for(1500ms);
  at = screen.geometry(*popup);
  screenshot("agent_window_popup", at);

  const unsigned settled_width = at.width;
  activate(1000, 24);
  EXPECT_TRUE(pump_until([&] { return popup_hidden(*popup); })) << "a second click hides the popup";

  // A person's next click comes well after the agent has seen the hidden popup lose the focus.
  pump_for(1s);
  activate(1000, 24);
  ASSERT_TRUE(pump_until([&] { return shown_popup().has_value() && screen.active() == shown_popup(); }));
  const Window other = screen.focus_own_window();
  EXPECT_TRUE(pump_until([&] { return screen.active() == other; })) << "the window manager kept the focus";
  EXPECT_TRUE(pump_until([&] { return popup_hidden(*popup); })) << "losing the focus hides the popup";

  // Hidden past the test build's lifetime of a few seconds, the page ends with its web processes; the next
  // click shows the popup with the page loaded again, which asks for the organisation once more.
  EXPECT_TRUE(pump_until([&] { return web_processes(agent->pid()).empty(); }, 30s)) << log_of_agent();
  const auto asked = backend.calls(BackendCall::GetOrganization).size();
  activate(1000, 24);
  EXPECT_TRUE(pump_until([&] { return shown_popup().has_value() && screen.active() == shown_popup(); }));
  EXPECT_TRUE(backend.wait_for_calls(BackendCall::GetOrganization, asked + 1, 30s)) << log_of_agent();
  EXPECT_EQ(web_processes(agent->pid()), (std::vector<std::string>{"WebKitNetworkPr", "WebKitWebProces"}));
  // The new page sizes the window as the first did, and the window stays anchored under the icon.
  EXPECT_TRUE(pump_until([&] {
    at = screen.geometry(*popup);
    return at.width == settled_width && at.x == 1000 - static_cast<int>(at.width / 2) + 35 && at.y == 44;
  }, 10s)) << "at " << at.x << "," << at.y << " with width " << at.width;
  EXPECT_TRUE(agent->running()) << log_of_agent();
}

// The entries of a com.canonical.dbusmenu layout's root: (id, label).
std::vector<std::pair<int, std::string>> menu_entries(GVariant* layout) {
  std::vector<std::pair<int, std::string>> entries;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    g_variant_lookup(properties, "label", "&s", &label);
    entries.emplace_back(id, label != nullptr ? label : "");
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

TEST_F(AgentWindow, TheTrayMenuEntryShowsAndHidesThePopupAsALeftClickDoes) {
  struct Case {
    const char* language;
    const char* label;
  };
  const Case cases[] = {{"en_US.UTF-8", "Open Corvane"}, {"fr_FR.UTF-8", "Ouvrir Corvane"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto registered = watcher.registrations.size();
    start_agent({{"LANG", c.language}});
    ASSERT_TRUE(pump_until([&] { return watcher.registrations.size() > registered || !agent->running(); }, 60s))
        << log_of_agent();

    GVariant* is_menu = watcher.item_property("ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click stays a click for hosts that send Activate";
    g_variant_unref(is_menu);
    GVariant* path = watcher.item_property("Menu");
    ASSERT_NE(path, nullptr);
    const std::string menu = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    ASSERT_NE(menu, "/") << "GNOME's AppIndicator extension shows no item without a menu";

    const gchar* no_properties[] = {nullptr};
    GVariant* layout = watcher.call_item(menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                         g_variant_new("(ii^as)", 0, -1, no_properties));
    ASSERT_NE(layout, nullptr) << "GetLayout";
    const auto entries = menu_entries(layout);
    g_variant_unref(layout);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, c.label);

    const auto pick = [&] {
      GVariant* answer = watcher.call_item(menu.c_str(), "com.canonical.dbusmenu", "Event",
                                           g_variant_new("(isvu)", entries[0].first, "clicked",
                                                         g_variant_new_int32(0), 0u));
      if (answer != nullptr) g_variant_unref(answer);
      return answer != nullptr;
    };
    // The host's menu closes where the icon was clicked: the popup goes under the pointer.
    screen.move_pointer(1000, 24);
    pump_for(100ms);
    ASSERT_TRUE(pick());
    std::optional<Window> popup;
    ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) && screen.active() == popup; }, 30s))
        << log_of_agent();
    Screen::Geometry at;
    EXPECT_TRUE(pump_until([&] { return (at = screen.geometry(*popup)).x == 1000 - 210 + 35 && at.y == 44; }, 10s))
        << "at " << at.x << "," << at.y;
    ASSERT_TRUE(pick());
    EXPECT_TRUE(pump_until([&] { return popup_hidden(*popup); })) << "a second pick hides the popup";
    agent->stop();
  }
}

TEST_F(AgentWindow, ThePopupOpensInsideTheWorkAreaAtABottomPanelAndAtTheRightEdge) {
  start_agent();
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s)) << log_of_agent();
  struct Case {
    const char* name;
    bool bottom_panel;
    int click_x, click_y;
    int x, y;
  };
  const Case cases[] = {
      {"agent_popup_at_a_bottom_panel", true, 1000, 780, 825, 800 - 40 - 440},
      {"agent_popup_at_the_right_edge", false, 1270, 24, 1280 - 420, 44},
  };
  for (const auto& c : cases) {
    std::optional<Panel> panel;
    if (c.bottom_panel) panel.emplace(DesktopSession::get().display(), Panel::Edge::Bottom, 40);
    activate(c.click_x, c.click_y);
    std::optional<Window> popup;
    ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()).has_value(); }, 30s)) << c.name;
    Screen::Geometry at;
    EXPECT_TRUE(pump_until([&] { return (at = screen.geometry(*popup)).x == c.x && at.y == c.y; }, 10s))
        << c.name << ": at " << at.x << "," << at.y;
    EXPECT_TRUE(pump_until([&] { return screen.pixel(at.x + 200, at.y + 8) == 0xffffff; }, 10s))
        << c.name << ": the panel is not drawn";
    pump_for(1s);
    screenshot(c.name);
    activate(c.click_x, c.click_y);
    ASSERT_TRUE(pump_until([&] { return popup_hidden(*popup); })) << c.name;
  }
}

// A Wayland display that takes connections and never answers: a toolkit that tries it waits for ever.
class SilentWaylandDisplay {
 public:
  explicit SilentWaylandDisplay(const std::filesystem::path& socket) {
    fd_ = socket_fd(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + socket.string());
    }
  }
  ~SilentWaylandDisplay() {
    for (const int client : clients_) close(client);
    close(fd_);
  }

  bool was_connected() {
    for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      clients_.push_back(client);
    }
    return !clients_.empty();
  }

 private:
  static int socket_fd(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
  int fd_ = -1;
  std::vector<int> clients_;
};

TEST_F(AgentWindow, InAWaylandSessionThePopupIsPlacedThroughX11) {
  // The agent's XDG_RUNTIME_DIR, where a Wayland compositor puts its socket.
  std::filesystem::create_directories(home.path() / "runtime");
  SilentWaylandDisplay wayland(home.path() / "runtime" / "wayland-9");
  EXPECT_TRUE(open_popup_under_icon({{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_SESSION_TYPE", "wayland"}}));
  EXPECT_FALSE(wayland.was_connected()) << "the agent tried the Wayland display";
}

// The rounded panel that the page paints, and nothing around it, whether a compositing manager runs or not;
// one that starts or stops while the agent runs included.
TEST_F(AgentWindow, NoBlackAroundThePanelWithOrWithoutACompositingManager) {
  ASSERT_FALSE(screen.compositing_manager_runs());
  constexpr unsigned long BACKDROP = 0x3a9d5d;
  constexpr unsigned long PANEL = 0xffffff;
  screen.set_backdrop(BACKDROP);
  const auto shown = open_popup_under_icon();
  ASSERT_TRUE(shown);
  const Window popup = shown->first;
  const Screen::Geometry at = shown->second;

  // Outside the rounded corners, in the 3 px strip that the panel leaves at the right and bottom, and on the panel.
  const auto look = [&](const std::string& name, bool want_shape) {
    const std::vector<std::pair<int, int>> outside = {
        {1, 1}, {static_cast<int>(at.width) - 2, 1}, {1, static_cast<int>(at.height) - 5},
        {static_cast<int>(at.width) - 1, static_cast<int>(at.height) / 2}, {static_cast<int>(at.width) / 2,
                                                                            static_cast<int>(at.height) - 1}};
    const bool right = pump_until([&] {
      for (const auto& [x, y] : outside) {
        if (screen.pixel(at.x + x, at.y + y) != BACKDROP) return false;
      }
      return screen.pixel(at.x + 200, at.y + 8) == PANEL && screen.shaped(popup) == want_shape;
    }, 10s);
    screenshot(name, Screen::Geometry{at.x - 10, at.y - 10, at.width + 20, at.height + 20});
    std::ostringstream seen;
    seen << std::hex;
    for (const auto& [x, y] : outside) seen << " " << x << "," << y << ": " << screen.pixel(at.x + x, at.y + y);
    seen << "; panel " << screen.pixel(at.x + 200, at.y + 8) << "; shaped " << screen.shaped(popup);
    EXPECT_TRUE(right) << name << ":" << seen.str() << "\n" << log_of_agent();
  };
  look("agent_popup_without_compositor", true);

  {
    AgentProcess compositor("/usr/bin/xcompmgr", DesktopSession::get().environment_for(output.path() / "cm"),
                            output.path() / "xcompmgr");
    ASSERT_TRUE(pump_until([&] { return screen.compositing_manager_runs(); }, 10s)) << "xcompmgr did not start";
    look("agent_popup_with_compositor", false);
  }
  ASSERT_TRUE(pump_until([&] { return !screen.compositing_manager_runs(); }, 10s));
  look("agent_popup_after_the_compositor", true);

  // The page that ends leaves the window uncut for the next one, which a compositing manager, started while
  // the popup was hidden, shows whole.
  activate(1000, 24);
  ASSERT_TRUE(pump_until([&] { return popup_hidden(popup); }));
  ASSERT_TRUE(pump_until([&] { return web_processes(agent->pid()).empty(); }, 30s)) << log_of_agent();
  {
    AgentProcess compositor("/usr/bin/xcompmgr", DesktopSession::get().environment_for(output.path() / "cm2"),
                            output.path() / "xcompmgr2");
    ASSERT_TRUE(pump_until([&] { return screen.compositing_manager_runs(); }, 10s)) << "xcompmgr did not start";
    activate(1000, 24);
    ASSERT_TRUE(pump_until([&] { return shown_popup() == popup; }, 30s)) << log_of_agent();
    look("agent_popup_next_page_with_compositor", false);
  }
  EXPECT_TRUE(agent->running()) << log_of_agent();
}

// Keeps every core busy until it goes, as a parallel build or test run does.
class Load {
 public:
  Load() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stop_) spin = spin + 1;
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The window manager frames a window that has just been shown at its own pace, and the loss of the focus
// that hiding causes can come in after the next show.
TEST_F(AgentWindow, EveryShowIsPlacedFromTheWindowsOwnWidthAndStaysUnderLoad) {
  start_agent();
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s)) << log_of_agent();
  const Load load;
  for (int round = 0; round < 15; ++round) {
    activate(1000, 24);
    std::optional<Window> popup;
    // Under this load the window manager may take the focus from a popup it has just shown (its fallback
    // after the last hiding) and so hide it before the click that was meant to; that click then shows it
    // again, and the toggle is one step out. Bring it back in step once; the showing is what is checked.
    if (!pump_until([&] { return (popup = shown_popup()).has_value(); }, 10s)) activate(1000, 24);
    ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()).has_value(); }, 30s))
        << "round " << round << "\n" << log_of_agent();
    Screen::Geometry at;
    ASSERT_TRUE(pump_until([&] {
      at = screen.geometry(*popup);
      return at.width == 420 && at.x == 1000 - 210 + 35 && at.y == 44;
    }, 10s)) << "round " << round << ": at " << at.x << "," << at.y << " with width " << at.width;
    activate(1000, 24);
    ASSERT_TRUE(pump_until([&] { return popup_hidden(*popup); }, 30s)) << "round " << round;
  }
  EXPECT_TRUE(agent->running()) << log_of_agent();
}

// Where the page puts what the tests below click, from the popup's top-left corner.
struct Spot {
  int x;
  int y;
};
constexpr Spot SETTINGS_BUTTON{361, 33};
constexpr Spot CHANGE_TEAM_STRUCTURE{200, 152};
constexpr Spot CHANGE_TEAM_TEAM{200, 209};
constexpr Spot CHANGE_TEAM_APPLY{200, 273};
constexpr Spot DANGER_BUTTON{200, 155};
constexpr Spot STEP3_STRUCTURE{210, 154};
constexpr Spot STEP3_TEAM{210, 211};
constexpr Spot STEP3_NEXT{210, 395};

// The settings menu and the page's option lists take the keyboard while they are open; the popup must stay
// and the pick must act in it.
class AgentPopupMenus : public AgentWindow {
 protected:
  std::filesystem::path configuration_file() const {
    return home.path() / ".config/Corvane/configuration.json";
  }

  bool configured() const {
    std::error_code error;
    return std::filesystem::exists(configuration_file(), error);
  }

  // A text value of the saved configuration; empty when it is missing or not a text.
  std::string saved(const char* key) const {
    if (!configured()) return "";
    const auto json = nlohmann::json::parse(read_file(configuration_file()), nullptr, false);
    return json.is_object() && json.contains(key) && json[key].is_string() ? json[key].get<std::string>() : "";
  }

  // Starts the agent on this configuration and shows the popup with the focus, sized for its first screen.
  void show_popup(const std::string& configuration_text, unsigned height) {
    write_file(configuration_file(), configuration_text);
    backend.set_answer(BackendCall::GetOrganization, Answer::with(organization()));
    start_agent();
    ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
        << log_of_agent();
    activate(1000, 24);
    ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) && screen.active() == popup; }, 30s))
        << log_of_agent();
    ASSERT_TRUE(sized(height));
    // The organisation's answer fills the screen's lists.
    ASSERT_TRUE(backend.wait_for_calls(BackendCall::GetOrganization, 1, 30s)) << log_of_agent();
    pump_for(1s);
  }

  ::testing::AssertionResult sized(unsigned height) {
    Screen::Geometry at;
    if (pump_until([&] { return (at = screen.geometry(*popup)).height == height; }, 20s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the popup is " << at.width << "x" << at.height << ", not of height "
                                         << height;
  }

  void click(Spot spot) {
    const auto at = screen.geometry(*popup);
    screen.click(at.x + spot.x, at.y + spot.y);
  }

  // Opens a menu or a list with a click, checks that the popup stays while it is open, then presses the keys.
  ::testing::AssertionResult open_and_press(Spot spot, std::initializer_list<KeySym> keys) {
    click(spot);
    if (!pump_until([&] { return screen.popup_list_shown(); }, 10s)) {
      return ::testing::AssertionFailure() << "no menu or list opened";
    }
    pump_for(300ms);
    if (!screen.viewable(*popup)) return ::testing::AssertionFailure() << "the popup went when the list opened";
    for (const KeySym key : keys) screen.key(key);
    if (!pump_until([&] { return !screen.popup_list_shown(); }, 10s)) {
      return ::testing::AssertionFailure() << "the menu or list stayed open";
    }
    return stays_shown();
  }

  // Still shown and focused a while later, after the refresh that a focus gain would start.
  ::testing::AssertionResult stays_shown() {
    if (pump_until([&] { return !screen.viewable(*popup); }, 800ms, 50ms)) {
      return ::testing::AssertionFailure() << "the popup was hidden";
    }
    if (screen.active() != popup) return ::testing::AssertionFailure() << "the popup lost the focus";
    return ::testing::AssertionSuccess();
  }

  std::optional<Window> popup;
};

TEST_F(AgentPopupMenus, ChangeTeamAndResetFromTheSettingsMenuThenAnotherWindowHidesThePopup) {
  show_popup(R"({"ApiKey":"agent-key","Structure":"s-1","Team":"t-1"})", 200);

  ASSERT_TRUE(open_and_press(SETTINGS_BUTTON, {XK_Down, XK_Return})) << "Change your team";
  EXPECT_TRUE(sized(320)) << "the change-team screen";
  screenshot("agent_popup_change_team", screen.geometry(*popup));
  EXPECT_TRUE(open_and_press(CHANGE_TEAM_STRUCTURE, {XK_Escape})) << "Escape on the structure list";
  EXPECT_TRUE(sized(320)) << "Escape keeps the change-team screen";
  EXPECT_TRUE(open_and_press(CHANGE_TEAM_TEAM, {XK_Down, XK_Return})) << "the team list";
  click(CHANGE_TEAM_APPLY);
  EXPECT_TRUE(pump_until([&] { return saved("Team") == "t-2"; }, 10s)) << "the team picked in the list is saved";
  EXPECT_TRUE(sized(200)) << "back to the Connected screen";

  ASSERT_TRUE(open_and_press(SETTINGS_BUTTON, {XK_Down, XK_Down, XK_Return})) << "Reset configuration";
  // On a loaded machine the page may draw the reset screen after the first click has come; a second click
  // on the same spot then presses the button, and after a reset it falls on the key entry, which it leaves.
  // The page reads the configuration again at once, which makes an empty file in place of the one removed.
  const auto reset_done = [&] { return saved("ApiKey").empty(); };
  click(DANGER_BUTTON);
  if (!pump_until(reset_done, 5s)) {
    screenshot("agent_popup_reset_first_click", screen.geometry(*popup));
    click(DANGER_BUTTON);
  }
  EXPECT_TRUE(pump_until(reset_done, 10s))
      << "the reset removes the configuration, which holds " << read_file(configuration_file()) << "\n"
      << log_of_agent();
  EXPECT_TRUE(sized(440)) << "the key entry after the reset";
  EXPECT_TRUE(stays_shown());

  const Window other = screen.focus_own_window();
  EXPECT_TRUE(pump_until([&] { return screen.active() == other; })) << "the window manager kept the focus";
  EXPECT_TRUE(pump_until([&] { return popup_hidden(*popup); })) << "a click on another window hides the popup";
}

// The test's own window is a monitored application in front until the popup takes the focus, which ends its
// session; Shutdown sends it before the agent ends, the popup gone at once.
TEST_F(AgentPopupMenus, ShutdownFromTheSettingsMenuSendsTheQueuedSessionAfterThePopupHides) {
  const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ::corvane::GetMonitoredApplicationResponse monitored;
  auto* application = monitored.add_monitored_applications();
  application->set_id("app-own");
  application->add_executable_name(own_name);
  backend.set_answer(BackendCall::GetMonitoredApplications, Answer::with(monitored));
  // Slow enough to see that the popup is gone while the agent still sends.
  backend.set_answer(BackendCall::AddDesktopApplicationUsage,
                     Answer::with(::corvane::AddDesktopApplicationUsageResponse(), 1500ms));
  const Window own = screen.focus_own_window();
  ASSERT_TRUE(pump_until([&] { return screen.active() == own; }));

  show_popup(R"({"ApiKey":"agent-key","Structure":"s-1","Team":"t-1"})", 200);
  click(SETTINGS_BUTTON);
  ASSERT_TRUE(pump_until([&] { return screen.popup_list_shown(); }, 10s));
  pump_for(300ms);
  screenshot("agent_popup_settings_menu");
  for (const KeySym key : {XK_Down, XK_Down, XK_Down, XK_Return}) screen.key(key);
  ASSERT_TRUE(pump_until([&] { return !screen.popup_list_shown(); }, 10s));
  ASSERT_TRUE(stays_shown()) << "Shutdown Corvane";
  ASSERT_EQ(backend.count(BackendCall::AddDesktopApplicationUsage), 0u) << "the session was sent before the end";
  click(DANGER_BUTTON);
  EXPECT_TRUE(pump_until([&] { return popup_hidden(*popup); }, 10s));
  EXPECT_FALSE(agent->wait_for_exit(500ms).has_value()) << "the popup went only with the agent";
  EXPECT_EQ(agent->wait_for_exit(10s), std::optional<int>(1)) << log_of_agent();
  const auto sent = backend.calls(BackendCall::AddDesktopApplicationUsage);
  ASSERT_EQ(sent.size(), 1u) << log_of_agent();
  const auto request = sent[0].request_as<::corvane::AddDesktopApplicationUsageRequest>();
  ASSERT_EQ(request.applications_size(), 1);
  EXPECT_EQ(request.applications(0).application_id(), "app-own");
  EXPECT_GE(request.applications(0).session_duration(), 1);
  EXPECT_NE(log_of_agent().find("INFO pelto::agent_end Ending the agent: Shutdown asked in the popup."),
            std::string::npos);
}

TEST_F(AgentPopupMenus, TheListsOfTheTeamChoicePickInThePopup) {
  show_popup(R"({"ApiKey":"agent-key"})", 440);
  ASSERT_TRUE(open_and_press(STEP3_STRUCTURE, {XK_Down, XK_Return})) << "the structure list";
  EXPECT_TRUE(open_and_press(STEP3_TEAM, {XK_Escape})) << "Escape on the team list";
  EXPECT_TRUE(open_and_press(STEP3_TEAM, {XK_Down, XK_Down, XK_Return})) << "the team list";
  click(STEP3_NEXT);
  EXPECT_TRUE(pump_until([&] { return saved("Team") == "t-2"; }, 10s));
  EXPECT_EQ(saved("Structure"), "s-1");
  EXPECT_TRUE(sized(200)) << "the Connected screen";
  EXPECT_TRUE(stays_shown());
}

// Where the page paints its panel, below the top bar, from the popup's top-left corner.
constexpr int PANEL_X = 200;
constexpr int PANEL_Y = 8;
constexpr unsigned long LIGHT_PANEL = 0xffffff;
constexpr unsigned long DARK_PANEL = 0x2f2f2f;

TEST_F(AgentWindow, ThePageIsDarkWhenTheSettingsPortalSaysSoAndFollowsItsChanges) {
  StandInPortal portal(DesktopSession::get().bus_address(), 1);
  const auto shown = open_popup_under_icon();
  ASSERT_TRUE(shown);
  const auto at = shown->second;
  EXPECT_TRUE(pump_until([&] { return screen.pixel(at.x + PANEL_X, at.y + PANEL_Y) == DARK_PANEL; }, 20s))
      << "the panel is " << std::hex << screen.pixel(at.x + PANEL_X, at.y + PANEL_Y);
  pump_for(500ms);
  screenshot("agent_popup_dark", at);

  portal.set_color_scheme(2);
  EXPECT_TRUE(pump_until([&] { return screen.pixel(at.x + PANEL_X, at.y + PANEL_Y) == LIGHT_PANEL; }, 10s))
      << "the panel is " << std::hex << screen.pixel(at.x + PANEL_X, at.y + PANEL_Y);
  portal.set_color_scheme(1);
  EXPECT_TRUE(pump_until([&] { return screen.pixel(at.x + PANEL_X, at.y + PANEL_Y) == DARK_PANEL; }, 10s));
  EXPECT_TRUE(agent->running()) << log_of_agent();
}

TEST_F(AgentWindow, TheKeyFieldTakesTheKeysEnterActsAsNextAndEscapeHidesThePopup) {
  start_agent();
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s)) << log_of_agent();
  activate(1000, 24);
  std::optional<Window> popup;
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) && screen.active() == popup; }, 30s)) << log_of_agent();
  // The page loads and shows its key entry.
  pump_for(3s);
  for (const KeySym key : {XK_k, XK_e}) screen.key(key);
  pump_for(300ms);
  screen.key(XK_Escape);
  ASSERT_TRUE(pump_until([&] { return popup_hidden(*popup); }, 10s)) << "Escape hides the popup";

  // Shown again while its page lives, the popup takes the keys from the first one on. The window manager still
  // names it the active window while it is hidden; what counts is the X server's input focus.
  pump_for(500ms);
  activate(1000, 24);
  ASSERT_TRUE(pump_until([&] { return shown_popup() && screen.has_input_focus(*popup); }, 30s)) << log_of_agent();
  for (const KeySym key : {XK_y, XK_1, XK_2, XK_3}) screen.key(key);
  screen.key(XK_Return);
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::Authenticate, 1, 30s)) << "Enter in the key field does not test it";
  EXPECT_EQ(backend.calls(BackendCall::Authenticate)[0].request_as<::corvane::AuthenticateRequest>().api_key(),
            "key123");
  pump_for(500ms);
  EXPECT_TRUE(screen.viewable(*popup));
}

// The agent's extension bridge answers a Ping.
bool bridge_answers() {
  auto stub = ::io::corvane::extension::ProxyService::NewStub(
      grpc::CreateChannel("unix:/tmp/corvane/proxy", grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2s);
  ::io::corvane::extension::PingResponse response;
  return stub->Ping(&context, {}, &response).ok();
}

TEST_F(AgentWindow, ALaterStartHandsItselfToTheRunningAgentWhichShowsItsPopupAtTheTopRight) {
  write_file(home.path() / ".config/Corvane/configuration.json",
             R"({"ApiKey":"agent-key","Structure":"s-1","Team":"t-1"})");
  // The test's own window is a monitored application in front until the popup takes the focus.
  ::corvane::GetMonitoredApplicationResponse monitored;
  auto* application = monitored.add_monitored_applications();
  application->set_id("app-own");
  application->add_executable_name(std::filesystem::read_symlink("/proc/self/exe").filename().string());
  backend.set_answer(BackendCall::GetMonitoredApplications, Answer::with(monitored));
  const Window own = screen.focus_own_window();
  ASSERT_TRUE(pump_until([&] { return screen.active() == own; }));
  start_agent();
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s)) << log_of_agent();
  ASSERT_TRUE(pump_until([&] { return bridge_answers(); }, 20s)) << log_of_agent();
  const pid_t first = agent->pid();

  TempDir second_output;
  AgentProcess second(binary_dir() / "corvane-agent-test", agent_environment(home.path()), second_output.path());
  EXPECT_EQ(second.wait_for_exit(20s), std::optional<int>(0)) << second.standard_output();
  EXPECT_NE(second.standard_output().find("INFO pelto::corvane_window Corvane already runs for this user (process " +
                                          std::to_string(first) + "); this start ends"),
            std::string::npos)
      << second.standard_output();
  EXPECT_EQ(second.standard_output().find("extension"), std::string::npos) << "the later start started its bridge";

  std::optional<Window> popup;
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) && screen.active() == popup; }, 30s))
      << "the running agent did not show its popup\n" << log_of_agent();
  Screen::Geometry at;
  EXPECT_TRUE(pump_until([&] { return (at = screen.geometry(*popup)).x == 1280 - 420 && at.y == 20; }, 10s))
      << "at " << at.x << "," << at.y;
  pump_for(1s);
  EXPECT_EQ(watcher.registrations.size(), 1u) << "one tray item";
  EXPECT_TRUE(bridge_answers()) << "the bridge of the running agent answers";
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->pid(), first);

  // One agent observes: the session that the popup's focus ended reaches the backend once, also after the
  // next flush that a second agent would have made.
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::AddDesktopApplicationUsage, 1, 30s)) << log_of_agent();
  pump_for(12s);
  int sessions = 0;
  for (const auto& call : backend.calls(BackendCall::AddDesktopApplicationUsage)) {
    const auto request = call.request_as<::corvane::AddDesktopApplicationUsageRequest>();
    for (const auto& entry : request.applications()) sessions += entry.application_id() == "app-own" ? 1 : 0;
  }
  EXPECT_EQ(sessions, 1) << log_of_agent();

  // A killed agent leaves no lock behind.
  kill(first, SIGKILL);
  EXPECT_TRUE(agent->wait_for_exit(10s).has_value());
  const auto registered = watcher.registrations.size();
  start_agent();
  EXPECT_TRUE(pump_until([&] { return watcher.registrations.size() > registered || !agent->running(); }, 60s))
      << log_of_agent();
  EXPECT_TRUE(agent->running()) << log_of_agent();
  EXPECT_TRUE(pump_until([&] { return bridge_answers(); }, 20s)) << log_of_agent();
}

TEST_F(AgentWindow, WithoutAWebViewModuleOfItsOwnThePopupStaysHiddenAndTheAgentGoesOn) {
  const std::string error = "ERROR pelto::shell::web_engine_module No page can be shown: ";
  const struct {
    const char* what;
    std::optional<std::filesystem::path> module;  // placed beside the agent as its web view module
    std::string reason;
  } cases[] = {
      {"no module", std::nullopt, "no web view module: none of "},
      {"a module of another interface", std::filesystem::path(PELTO_STALE_WEB_ENGINE), "is a web view module of interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The agent's program alone in a folder, away from the build's module.
    TempDir folder;
    const auto program = folder / "corvane-agent-test";
    std::filesystem::copy_file(binary_dir() / "corvane-agent-test", program);
    if (c.module) std::filesystem::copy_file(*c.module, folder / "corvane-webview.so");
    watcher.registrations.clear();
    start_agent({}, program);
    ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s)) << log_of_agent();

    for (int click = 0; click < 2; ++click) {
      activate(1000, 24);
      ASSERT_TRUE(pump_until([&] { return log_of_agent().find(error) != std::string::npos; }, 20s)) << log_of_agent();
      pump_for(1s);
      EXPECT_FALSE(shown_popup().has_value()) << "a popup without its page";
    }
    const std::string log = log_of_agent();
    const auto at = log.find(error);
    EXPECT_EQ(log.find(error, at + 1), std::string::npos) << "logged more than once\n" << log;
    EXPECT_NE(log.find(c.reason, at), std::string::npos) << log;
    EXPECT_TRUE(pump_until([&] { return bridge_answers(); }, 20s)) << "the extension bridge went\n" << log;
    EXPECT_TRUE(agent->running()) << log;
    agent.reset();
  }
}

TEST_F(AgentWindow, InAWaylandSessionAClickWithoutAPositionOpensThePopupAtTheTopRight) {
  std::filesystem::create_directories(home.path() / "runtime");
  SilentWaylandDisplay wayland(home.path() / "runtime" / "wayland-9");
  start_agent({{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_SESSION_TYPE", "wayland"}});
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s)) << log_of_agent();
  const Panel panel(DesktopSession::get().display(), Panel::Edge::Top, 30);
  // The X server last saw the pointer far from any tray.
  screen.move_pointer(465, 400);
  pump_for(100ms);
  activate(0, 0);
  std::optional<Window> popup;
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()).has_value(); }, 30s)) << log_of_agent();
  Screen::Geometry at;
  EXPECT_TRUE(pump_until([&] { return (at = screen.geometry(*popup)).x == 1280 - 420 && at.y == 30 + 20; }, 10s))
      << "at " << at.x << "," << at.y;
  // The page's resizes keep it there.
  pump_for(2s);
  at = screen.geometry(*popup);
  EXPECT_EQ(at.x + static_cast<int>(at.width), 1280);
  EXPECT_EQ(at.y, 50);
}

// The rectangle that Sway gives the X11 window of the process while it shows one, from its tree.
std::optional<Screen::Geometry> sway_window_of(const SwaySession& sway, pid_t pid) {
  std::optional<Screen::Geometry> found;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (found || !node.is_object()) return;
    const auto window = node.find("window");
    if (node.value("pid", 0) == pid && window != node.end() && window->is_number() && node.value("visible", false)) {
      const auto& rect = node.at("rect");
      found = Screen::Geometry{rect.at("x").get<int>(), rect.at("y").get<int>(), rect.at("width").get<unsigned>(),
                               rect.at("height").get<unsigned>()};
      return;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (node.contains(children)) {
        for (const auto& child : node.at(children)) walk(child);
      }
    }
  };
  walk(nlohmann::json::parse(sway.query("get_tree")));
  return found;
}

// Sway floats the fixed-size popup in the middle of its output, whatever position the window asks for; the agent
// moves it through Sway's IPC instead, next to the tray of the bar at the top right.
TEST_F(AgentWindow, UnderSwayThePopupStandsAtTheTrayAndNotInTheMiddle) {
  constexpr unsigned BAR = 30;
  SwaySession sway({.xwayland = true, .top_bar = BAR});
  const std::map<std::string, std::string> in_sway = {{"DISPLAY", sway.x_display()},
                                                      {"SWAYSOCK", sway.ipc_socket().string()},
                                                      {"WAYLAND_DISPLAY", sway.wayland_socket().string()},
                                                      {"XDG_SESSION_TYPE", "wayland"}};
  start_agent(in_sway);
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << log_of_agent() << sway.output();
  std::optional<Screen::Geometry> at;
  const auto popup_at = [&](int x, int y) {
    at = sway_window_of(sway, agent->pid());
    return at && at->x == x && at->y == y;
  };
  const auto where = [&] { return at ? std::to_string(at->x) + "," + std::to_string(at->y) : "nowhere"; };

  // A click on the icon at the right end of the bar's tray, which gives the pointer's position.
  activate(1265, 15);
  EXPECT_TRUE(pump_until([&] { return popup_at(1280 - 420, 15 + 20); }, 20s, 50ms))
      << "at " << where() << "\n" << log_of_agent();
  // The page's resizes leave it there.
  pump_for(2s);
  EXPECT_TRUE(popup_at(1280 - 420, 15 + 20)) << "at " << where();
  EXPECT_EQ(at ? at->width : 0u, 420u);
  activate(1265, 15);
  EXPECT_TRUE(pump_until([&] { return !sway_window_of(sway, agent->pid()); }, 10s)) << "a second click hides it";

  // A later start, which tells no position: the top-right corner of the work area, under the bar.
  pump_for(1s);
  TempDir second_output;
  AgentProcess second(binary_dir() / "corvane-agent-test", agent_environment(home.path(), in_sway),
                      second_output.path());
  EXPECT_EQ(second.wait_for_exit(20s), std::optional<int>(0)) << second.standard_output();
  EXPECT_TRUE(pump_until([&] { return popup_at(1280 - 420, BAR + 20); }, 20s, 50ms))
      << "at " << where() << "\n" << log_of_agent();
  EXPECT_TRUE(agent->running()) << log_of_agent();
}

// The window of an XEmbed tray client: one that carries _XEMBED_INFO, below the given one.
std::optional<Window> embedded_icon(Display* display, Window under) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) return found;
  const Atom info = XInternAtom(display, "_XEMBED_INFO", False);
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], info, 0, 2, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) == Success && type != 0) {
      found = children[i];
    }
    if (data != nullptr) XFree(data);
    if (!found) found = embedded_icon(display, children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A tray of the older XEmbed kind (trayer, as stalonetray or i3bar) at the top right, and no
// StatusNotifierWatcher on the bus until the test starts one.
TEST(AgentXEmbedTray, TheIconSitsInTheTrayWhileNoWatcherIsThereAndItsClicksOpenThePopupUnderIt) {
  DesktopSession& desktop = DesktopSession::get();
  FakeBackend backend{TEST_BACKEND_PORT};
  TempDir home, output;
  Screen screen{desktop.display()};
  AgentProcess tray("trayer", desktop.environment_for(output.path() / "tray"), output.path() / "trayer",
                    {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "60", "--heighttype",
                     "pixel", "--height", "24", "--SetDockType", "true"});
  Display* display = XOpenDisplay(desktop.display().c_str());
  ASSERT_NE(display, nullptr);
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  ASSERT_TRUE(pump_until([&] { return XGetSelectionOwner(display, selection) != 0; }, 20s)) << "trayer did not start";

  AgentProcess agent(binary_dir() / "corvane-agent-test", agent_environment(home.path()), output.path() / "agent");
  const auto log = [&] { return agent.standard_output() + agent.standard_error(); };
  const auto icon = [&] { return embedded_icon(display, DefaultRootWindow(display)); };
  std::optional<Window> docked;
  ASSERT_TRUE(pump_until([&] { return (docked = icon()).has_value() || !agent.running(); }, 60s))
      << "no icon in the tray\n" << log();
  EXPECT_TRUE(agent.wait_for_output("the tray icon goes to the XEmbed system tray", 10s)) << log();
  pump_for(1s);
  Screen::Geometry at_icon = screen.geometry(*docked);
  const int centre_x = at_icon.x + static_cast<int>(at_icon.width) / 2;
  const int centre_y = at_icon.y + static_cast<int>(at_icon.height) / 2;
  screen.click(centre_x, centre_y);
  std::optional<Window> popup;
  const auto shown = [&] {
    popup = screen.managed_window_of(agent.pid());
    return popup && screen.viewable(*popup);
  };
  ASSERT_TRUE(pump_until(shown, 30s)) << "a click on the icon does not open the popup\n" << log();
  Screen::Geometry at;
  EXPECT_TRUE(pump_until([&] { return (at = screen.geometry(*popup)).x == 1280 - 420 && at.y == centre_y + 20; }, 10s))
      << "at " << at.x << "," << at.y << " for an icon at " << centre_x << "," << centre_y;
  screen.click(centre_x, centre_y);
  EXPECT_TRUE(pump_until([&] { return !screen.viewable(*popup); }, 10s)) << "a second click hides it";

  // The menu's entry does what a left click does.
  pump_for(1s);
  XTestFakeMotionEvent(display, -1, centre_x, centre_y, 0);
  XTestFakeButtonEvent(display, 3, True, 0);
  XTestFakeButtonEvent(display, 3, False, 0);
  XFlush(display);
  ASSERT_TRUE(pump_until([&] { return screen.popup_list_shown(); }, 10s)) << "no menu";
  screen.key(XK_Down);
  screen.key(XK_Return);
  EXPECT_TRUE(pump_until(shown, 10s)) << "the menu entry does not open the popup";
  EXPECT_TRUE(pump_until([&] { return (at = screen.geometry(*popup)).x == 1280 - 420 && at.y == centre_y + 20; }, 10s));

  {
    StandInWatcher watcher(desktop.bus_address());
    EXPECT_TRUE(pump_until([&] { return !watcher.registrations.empty(); }, 30s)) << "no item for the new watcher";
    EXPECT_TRUE(pump_until([&] { return !icon().has_value(); }, 10s)) << "the icon stays in the XEmbed tray too";
  }
  EXPECT_TRUE(pump_until([&] { return icon().has_value(); }, 30s)) << "the icon does not come back to the tray";
  EXPECT_TRUE(agent.running()) << log();
  XCloseDisplay(display);
}

TEST_F(AgentWindow, BackendThatNeverAnswersStartUpStillGetsTheTrayIcon) {
  write_file(home.path() / ".config/Corvane/configuration.json",
             R"({"ApiKey":"agent-key","Structure":"s-1","Team":"t-1"})");
  backend.set_answer(BackendCall::Authenticate, Answer::held());
  start_agent();
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::Authenticate, 1, 30s)) << log_of_agent();
  // Start-up's token exchange gives up at its deadline and the window shell is built without a token.
  EXPECT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << "the tray item never registered\n" << log_of_agent();
  EXPECT_TRUE(agent->running()) << log_of_agent();
}

}  // namespace
}  // namespace pelto::testing
