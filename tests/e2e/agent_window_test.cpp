#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "corvane.pb.h"
#include "fakes/fake_backend.h"
#include "support/agent_process.h"
#include "support/desktop_session.h"
#include "support/main_loop.h"
#include "support/stand_in_watcher.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"
#include "support/x11_properties.h"

// Last: Xlib defines macros (None, Status, Bool) that the headers above must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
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
  auto* team = structure->add_teams();
  team->set_id("t-1");
  team->set_name("North");
  return response;
}

// The test build of the agent on a desktop of its own, with the fake backend at its compiled-in endpoint
// and a tray host that it registers its icon with.
class AgentWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DesktopSession::get(); }

  void start_agent() {
    auto environment = DesktopSession::get().environment_for(home.path());
    environment["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = TestCertificates::shared().ca_file.string();
    environment["GRPC_VERBOSITY"] = "NONE";
    agent = std::make_unique<AgentProcess>(binary_dir() / "corvane-agent-test", environment, output.path());
  }

  // Left click on the tray icon as the tray host sends it.
  void activate(int x, int y) {
    const std::string item = watcher.registrations.back().second;
    g_dbus_connection_call(watcher.connection(), item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                           "Activate", g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  std::optional<Window> shown_popup() {
    const auto window = screen.managed_window_of(agent->pid());
    if (window && screen.viewable(*window)) return window;
    return std::nullopt;
  }

  bool popup_hidden(Window window) { return !screen.viewable(window); }

  std::string log_of_agent() const { return agent->standard_output() + agent->standard_error(); }

  FakeBackend backend{TEST_BACKEND_PORT};
  TempDir home;
  TempDir output;
  StandInWatcher watcher{DesktopSession::get().bus_address()};
  Screen screen{DesktopSession::get().display()};
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(AgentWindow, TrayClicksShowAndHideThePopupUnderTheIcon) {
  write_file(home.path() / "Library/Application Support/Corvane/configuration.json",
             R"({"ApiKey":"agent-key","Structure":"s-1","Team":null})");
  // Start-up's token exchange is refused; the page's first refresh then gets a token.
  backend.queue_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAVAILABLE, "starting"));
  backend.set_answer(BackendCall::GetOrganization, Answer::with(organization()));
  start_agent();

  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty() || !agent->running(); }, 60s))
      << "the tray item never registered\n" << log_of_agent();
  ASSERT_TRUE(agent->running()) << log_of_agent();
  EXPECT_EQ(watcher.registrations[0].first.rfind("org.kde.StatusNotifierItem-", 0), 0u);

  // Until the popup is first shown, its page is not loaded: no web process, no page command.
  ASSERT_TRUE(backend.wait_for_calls(BackendCall::Authenticate, 1, 60s)) << log_of_agent();
  pump_for(1s);
  EXPECT_EQ(web_processes(agent->pid()), std::vector<std::string>{});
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
  const auto screenshot = binary_dir() / "test-output" / "agent_window_popup.png";
  std::filesystem::create_directories(screenshot.parent_path());
  const auto shot = run_process({"import", "-display", DesktopSession::get().display(), "-window", "root", "-crop",
                                 std::to_string(at.width) + "x" + std::to_string(at.height) + "+" +
                                     std::to_string(at.x) + "+" + std::to_string(at.y),
                                 "+repage", screenshot.string()});
  ASSERT_TRUE(shot && shot->exit_status == 0) << "import failed";
  EXPECT_TRUE(std::filesystem::exists(screenshot));
  std::cout << "popup screenshot: " << screenshot.string() << std::endl;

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

}  // namespace
}  // namespace pelto::testing
