#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/XTest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "shell/application.h"
#include "shell_test_icon.h"
#include "shell_test_page.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/main_loop.h"
#include "support/stand_in_portal.h"
#include "support/stand_in_watcher.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"

namespace pelto::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using pelto::testing::DesktopSession;
using pelto::testing::pump_for;
using pelto::testing::pump_until;
using pelto::testing::StandInWatcher;

constexpr const char* VERSION = "9.8.7";

// A real click of the first button at a screen position, through the X server's test extension.
void click_at(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Screen -1 lets XTest use the current screen, and a delay of 0 sends each event at once. The
  // press and release of button 1 together make one click at the absolute position.
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  // Without the flush the fake events could stay queued in Xlib until the next round trip.
  XFlush(display);
}

// The shown native menu, if any.
GtkMenu* open_menu() {
  GtkMenu* menu = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    // Menus appear as the child of a toplevel bin window, so each toplevel's child is tested. When
    // several mapped menus exist, the last one in the list wins.
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) menu = GTK_MENU(child);
  }
  g_list_free(toplevels);
  return menu;
}

// Names as the kernel stores them, cut to 15 characters, which is why the endings are truncated.
const std::vector<std::string> WEB_PROCESSES = {"WebKitNetworkPr", "WebKitWebProces"};

std::vector<std::string> own_web_processes() { return testing::web_processes(getpid()); }

// What the test page sends back through the commands "report" and "event".
struct PageLog {
  std::mutex mutex;
  std::vector<json> reports;
  std::vector<json> events;
  // Thread ids of the dispatching handler, which a test expects to be the main thread, and of the
  // "echo" command, which it expects to be a worker.
  std::vector<std::thread::id> handler_threads;
  std::vector<std::thread::id> command_threads;

  // Only the latest report counts; std::nullopt means the page has not reported yet.
  std::optional<json> report() {
    std::lock_guard lock(mutex);
    if (reports.empty()) return std::nullopt;
    return reports.back();
  }
  std::size_t report_count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  // In the order the page received them.
  std::vector<json> events_named(const std::function<bool(const std::string&)>& wanted) {
    std::lock_guard lock(mutex);
    std::vector<json> found;
    for (const auto& e : events) {
      if (wanted(e["name"])) found.push_back(e);
    }
    // Events can arrive out of order because each is handled on its own worker thread. Sorting by
    // the page's "seq" number restores the page's order. "seq" is then erased so the results
    // compare equal to literal json such as {"name", "payload"}.
    std::sort(found.begin(), found.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
    for (auto& e : found) e.erase("seq");
    return found;
  }
  std::vector<json> events_named(const std::string& name) {
    return events_named([&](const std::string& n) { return n == name; });
  }
};

class ShellTest : public ::testing::Test {
 protected:
  // Creates the shared desktop session once, before any test in the suite needs its display or
  // bus.
  static void SetUpTestSuite() { DesktopSession::get(); }

  // The test's own commands, each run on a worker thread of its own as the agent's page commands are. The
  // handler throws for "failing", and "dropped" is given up on its worker without an answer.
  void SetUp() override {
    using Command = std::function<Result<json>(const Arguments&)>;
    std::map<std::string, Command> named;
    // Each lambda captures the shared_ptr by value, so a detached worker can still write to the
    // log after the fixture is gone.
    named["report"] = [log = log](const Arguments& args) -> Result<json> {
      std::lock_guard lock(log->mutex);
      log->reports.push_back(args.json());
      return json();
    };
    named["event"] = [log = log](const Arguments& args) -> Result<json> {
      std::lock_guard lock(log->mutex);
      log->events.push_back(args.json());
      return json();
    };
    named["echo"] = [log = log](const Arguments& args) -> Result<json> {
      {
        std::lock_guard lock(log->mutex);
        log->command_threads.push_back(std::this_thread::get_id());
      }
      auto text = args.string("text");
      // A missing or non-string "text" is returned as the argument error. The bridge test expects
      // "expected a string, got number" for this case.
      if (!text) return fail(text.error());
      return json{{"text", *text}, {"args", args.json()}};
    };
    named["slow"] = [](const Arguments&) -> Result<json> {
      // Sleeps on its worker so the page can check that a faster call started later answers first,
      // and that the main loop keeps turning meanwhile.
      std::this_thread::sleep_for(1500ms);
      return json("slow done");
    };
    builder.commands([log = log, named = std::move(named)](Arguments call, CommandReply reply) {
      {
        std::lock_guard lock(log->mutex);
        log->handler_threads.push_back(std::this_thread::get_id());
      }
      // The page expects this exception to come back as "command failing failed: it broke".
      if (call.command() == "failing") throw std::runtime_error("it broke");
      if (call.command() == "dropped") {
        // The reply is moved into a thread that ends without calling it, so the page gets the
        // "gave no answer" error instead of a result.
        std::thread([reply = std::move(reply)] { std::this_thread::sleep_for(100ms); }).detach();
        return;
      }
      const auto command = named.find(call.command());
      // Command names are matched exactly, so "Echo" also misses and gets "command Echo not
      // found".
      if (command == named.end()) {
        reply(fail(command_not_found(call.command())));
        return;
      }
      // The handler itself returns at once on the main thread. Only the command runs on a fresh
      // detached thread, which calls reply when it is done.
      std::thread([command = command->second, call = std::move(call), reply = std::move(reply)] {
        reply(command(call));
      }).detach();
    });
    // Enables the native context menu used by the "#menu" page tests.
    builder.plugin_context_menu();
  }

  // Starts hidden (visible = false), so tests decide when to show the window. The 420 x 440 inner
  // size is the size later tests expect the window to return to.
  static WindowDescription main_window(const std::string& page) {
    WindowDescription window;
    window.label = "main";
    window.page = page;
    window.title = "Corvane";
    window.inner_size = {420, 440};
    window.resizable = false;
    window.transparent = true;
    window.decorations = false;
    window.visible = false;
    return window;
  }

  // Uses EXPECT rather than ASSERT so the failure is logged and nullptr is returned; each caller
  // then stops with ASSERT_TRUE(app).
  std::unique_ptr<Application> build(std::vector<WindowDescription> windows) {
    auto built = builder.build(
        ApplicationDescription{"Corvane", VERSION, "io.corvane.test", testing::shell_test_page(), std::move(windows)});
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(*built) : nullptr;
  }

  // The application with "main" on this page, shown at the position and focused.
  std::unique_ptr<Application> build_shown(const std::string& page, PhysicalPosition at) {
    auto app = build({main_window(page)});
    if (app) {
      Window* window = app->window("main");
      window->show();
      window->set_position(at);
      window->set_focus();
    }
    return app;
  }

  // Returns the latest report, or null json once the timeout (30 s by default) has passed and the
  // expectation has failed.
  json wait_for_report(std::chrono::milliseconds timeout = 30s) {
    EXPECT_TRUE(pump_until([&] { return log->report().has_value(); }, timeout)) << "the page sent no report";
    return log->report().value_or(json());
  }

  std::shared_ptr<PageLog> log = std::make_shared<PageLog>();
  ApplicationBuilder builder;
};

TEST_F(ShellTest, PageCallsReachCommandsOnWorkersAndGetOneAnswerEach) {
  auto app = build({main_window("index.html#bridge")});
  ASSERT_TRUE(app);

  // Counts main-loop turns while the slow command sleeps on its worker.
  std::atomic<int> ticks{0};
  // A 20 ms timer that bumps ticks on each main-loop dispatch. The 1500 ms slow command would
  // allow about 75 ticks if the loop is never blocked.
  const guint timer = g_timeout_add(
      20, [](gpointer data) -> gboolean { ++*static_cast<std::atomic<int>*>(data); return G_SOURCE_CONTINUE; },
      &ticks);
  const json report = wait_for_report();
  // Removed before ticks goes out of scope, since the timer holds a pointer to it.
  g_source_remove(timer);

  EXPECT_EQ(report["echo"]["ok"]["text"], "héllo \"quoted\"");
  EXPECT_EQ(report["echo"]["ok"]["args"]["n"], 3);
  // The page expects an unknown command to fail with this exact text, produced by
  // command_not_found.
  EXPECT_EQ(report["unknown"], (json{{"error", "command nope not found"}}));
  EXPECT_EQ(report["caseDiffers"], (json{{"error", "command Echo not found"}}));
  EXPECT_EQ(report["illTyped"]["error"], argument_error("echo", "text", "expected a string, got number"));
  // The shell's own window commands check their arguments the same way as the test's commands.
  EXPECT_EQ(report["missing"]["error"], argument_error("plugin:window|set_skip_taskbar", "skip", "missing"));
  EXPECT_EQ(report["failing"]["error"], "command failing failed: it broke");
  EXPECT_EQ(report["dropped"]["error"], "command dropped gave no answer");
  EXPECT_EQ(report["version"], (json{{"ok", VERSION}}));
  EXPECT_EQ(report["platform"], (json{{"ok", "linux"}}));
  EXPECT_EQ(report["theme"], (json{{"ok", "light"}}));
  EXPECT_NE(report["badExit"]["error"].get<std::string>().find("`code`"), std::string::npos);
  EXPECT_NE(report["badSize"]["error"].get<std::string>().find("`width`"), std::string::npos);
  EXPECT_NE(report["badMenu"]["error"].get<std::string>().find("items[0].id"), std::string::npos);
  EXPECT_TRUE(report["notObject"].contains("error"));

  // The fast call, started after the slow one, answers first; the main loop kept turning meanwhile.
  ASSERT_EQ(report["order"].size(), 2u);
  EXPECT_EQ(report["order"][0][0], "fast");
  EXPECT_EQ(report["order"][1], (json{"slow", {{"ok", "slow done"}}}));
  // More than 30 ticks means the loop turned for at least 600 ms of the slow command's sleep.
  EXPECT_GT(ticks.load(), 30);

  std::lock_guard lock(log->mutex);
  ASSERT_FALSE(log->command_threads.empty());
  for (const auto& id : log->command_threads) EXPECT_NE(id, std::this_thread::get_id());
  ASSERT_FALSE(log->handler_threads.empty());
  // Every dispatch ran on the thread that runs the test and the main loop.
  for (const auto& id : log->handler_threads) EXPECT_EQ(id, std::this_thread::get_id()) << "the handler's, on the main thread";
}

TEST_F(ShellTest, OnlyLinksInScopeOpenInTheDefaultBrowserAndThePageStays) {
  // A stand-in default browser that writes down what it is asked to open.
  const auto& home = DesktopSession::get().home();
  const auto opened = home / "opened.txt";
  const auto script = home / "fake-browser.sh";
  const auto environment = home / "browser-environment.txt";
  // The script appends selected graphics variables from its environment to one file and its first
  // argument to another.
  testing::write_file(script,
                      "#!/bin/sh\nenv | grep -E '^(GDK_GL|WEBKIT_DISABLE_DMABUF_RENDERER|WEBKIT_WEB_RENDER_DEVICE_FILE)=' >> '" +
                          environment.string() + "'\necho \"$1\" >> '" + opened.string() + "'\n");
  // The mode bits let the .desktop entry's Exec line run the script.
  chmod(script.c_str(), 0755);
  testing::write_file(home / ".local/share/applications/fake-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script.string() +
                          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
  // Both files go into the session's home so the desktop's URL lookup picks the fake browser for
  // http, https and mailto.
  testing::write_file(home / ".config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                      "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n");

  auto app = build_shown("index.html#links", {40, 40});
  ASSERT_TRUE(app);
  Window* window = app->window("main");
  const json report = wait_for_report();
  int left = 0, top = 0;
  // The page reports link positions relative to the web view. Adding the view's screen origin
  // gives the absolute point for click_at.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window->web_view())), &left, &top);
  for (const char* link : {"refused", "allowed"}) {
    click_at(left + report[link][0].get<int>(), top + report[link][1].get<int>());
    pump_for(300ms);
  }
  EXPECT_TRUE(report["refusedOpen"].contains("error")) << report.dump();
  EXPECT_TRUE(report["refusedScheme"].contains("error")) << report.dump();
  EXPECT_EQ(report["allowedOpen"], (json{{"ok", nullptr}})) << report.dump();
  // The page's own location is unchanged, so no click navigated it away.
  EXPECT_EQ(report["location"], "pelto://localhost/index.html#links");

  std::string seen;
  // Waits for both allowed links to be written. It then waits 300 ms more and rereads the file, so
  // a refused link opened late would also show up.
  pump_until([&] {
    std::error_code ec;
    if (!std::filesystem::exists(opened, ec)) return false;
    seen = testing::read_file(opened);
    return seen.find("mailto:") != std::string::npos && seen.find("/terms") != std::string::npos;
  });
  pump_for(300ms);
  seen = testing::read_file(opened);
  EXPECT_NE(seen.find("mailto:someone@example.org\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("https://example.org/terms\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("file:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/away"), std::string::npos) << seen;
  // The browser starts with the environment the shell was given, not with the switches that keep it off GL.
  EXPECT_EQ(testing::read_file(environment), "");
}

TEST_F(ShellTest, WindowOperationsAndRunEvents) {
  auto app = build({main_window("index.html#idle")});
  ASSERT_TRUE(app);
  std::vector<RunEvent> events;
  bool ready_first = false;
  Window* window = app->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(app->window("other"), nullptr);

  app->run([&](Application& running, const RunEvent& event) {
    // Only the first delivered event decides ready_first.
    if (events.empty()) ready_first = std::holds_alternative<Ready>(event);
    events.push_back(event);
    // Quitting on Ready makes run() return, so the test can continue outside the loop.
    if (std::holds_alternative<Ready>(event)) running.quit();
  });
  EXPECT_TRUE(ready_first);
  EXPECT_TRUE(wait_for_report()["loaded"].get<bool>());

  // Run events outside run() are not delivered; collect them through a second run per step.
  const auto run_until = [&](const std::function<bool()>& done) {
    struct Watch {
      Application* app;
      const std::function<bool()>* done;
      std::chrono::steady_clock::time_point deadline;
    } watch{app.get(), &done, std::chrono::steady_clock::now() + 15s};
    const guint check = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Watch*>(data);
          // The check runs every 10 ms and only calls quit. The timer keeps running until
          // g_source_remove removes it.
          if ((*w->done)() || std::chrono::steady_clock::now() > w->deadline) w->app->quit();
          return G_SOURCE_CONTINUE;
        },
        &watch);
    app->run([&](Application&, const RunEvent& event) { events.push_back(event); });
    g_source_remove(check);
    return done();
  };
  const auto saw = [&](const std::function<bool(const RunEvent&)>& match) {
    return std::any_of(events.begin(), events.end(), match);
  };

  EXPECT_FALSE(window->is_visible());
  window->show();
  window->set_position({615, 44});
  window->set_focus();
  EXPECT_TRUE(window->is_visible());
  // Position and focus are applied by the window system, so they are polled inside run() rather
  // than read right after the calls.
  EXPECT_TRUE(run_until([&] { return window->outer_position() == PhysicalPosition{615, 44} && window->is_focused(); }))
      << window->outer_position().x << "," << window->outer_position().y;
  EXPECT_EQ(window->outer_size(), (PhysicalSize{420, 440}));
  EXPECT_TRUE(saw([](const RunEvent& e) {
    const auto* f = std::get_if<WindowFocused>(&e);
    return f != nullptr && f->label == "main" && f->focused;
  }));
  // The page is also told about focus through the "focus-changed" event, which arrives through the
  // "event" command.
  EXPECT_TRUE(pump_until([&] {
    auto focus = log->events_named("focus-changed");
    return !focus.empty() && focus.back()["payload"]["focused"] == true;
  }));

  window->set_size({300, 200});
  EXPECT_TRUE(run_until([&] {
    return saw([](const RunEvent& e) {
      const auto* r = std::get_if<WindowResized>(&e);
      return r != nullptr && r->label == "main" && r->size == PhysicalSize{300, 200};
    });
  }));
  // The inner size reflects the request once the resize event was seen. The outer size is polled
  // separately because it can settle later.
  EXPECT_EQ(window->inner_size(), (PhysicalSize{300, 200}));
  EXPECT_TRUE(run_until([&] { return window->outer_size() == PhysicalSize{300, 200}; }));

  // Another window taking the focus makes "main" lose it.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show_all(other);
  // Presenting another toplevel takes the focus away from "main", which should produce an
  // unfocused WindowFocused event.
  gtk_window_present_with_time(GTK_WINDOW(other), GDK_CURRENT_TIME);
  EXPECT_TRUE(run_until([&] {
    return saw([](const RunEvent& e) {
      const auto* f = std::get_if<WindowFocused>(&e);
      return f != nullptr && !f->focused;
    });
  }));
  EXPECT_TRUE(pump_until([&] {
    auto focus = log->events_named("focus-changed");
    return !focus.empty() && focus.back()["payload"]["focused"] == false;
  }));
  gtk_widget_destroy(other);

  window->hide();
  EXPECT_FALSE(window->is_visible());
  window->set_resizable(true);
  EXPECT_TRUE(window->is_resizable());
  window->set_skip_taskbar(true);
  EXPECT_EQ(window->theme(), Theme::Light);
  // Without a compositing manager on this display, set_shadow returns false.
  EXPECT_FALSE(window->set_shadow(true)) << "no compositing manager runs here";
}

TEST_F(ShellTest, PageResizesItsWindow) {
  auto app = build({main_window("index.html#resize")});
  ASSERT_TRUE(app);
  std::optional<PhysicalSize> resized;
  // If no resize arrives within 20 s, gtk_main_quit makes run() return. The source then removes
  // itself, so it is removed by hand only when the resize came first.
  const guint guard = g_timeout_add_seconds(
      20, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  app->run([&](Application& running, const RunEvent& event) {
    if (std::holds_alternative<Ready>(event)) running.window("main")->show();
    const auto* r = std::get_if<WindowResized>(&event);
    // The "#resize" page asks for 300 x 200 itself; no call from the test sets that size.
    if (r != nullptr && r->size == PhysicalSize{300, 200}) {
      resized = r->size;
      running.quit();
    }
  });
  if (resized) g_source_remove(guard);
  EXPECT_TRUE(resized.has_value()) << "no resize to 300 x 200";
  EXPECT_EQ(app->window("main")->inner_size(), (PhysicalSize{300, 200}));
  EXPECT_EQ(wait_for_report()["size"], (json{{"ok", nullptr}}));
}

TEST_F(ShellTest, PageEndsTheProcessWithItsStatus) {
  // The threadsafe style re-runs the test in a fresh process, so the child starts without the
  // parent's GTK and worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = build({main_window("index.html#exit")});
        pump_for(30s);
        std::exit(99);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(ShellTest, PageSeesTheUsersLanguageWithItsRegion) {
  // Set only around build(), so the page sees fr_FR.UTF-8 and later tests do not. The page is
  // expected to report it as "fr-FR".
  setenv("LANGUAGE", "fr_FR.UTF-8", 1);
  auto app = build({main_window("index.html#idle")});
  unsetenv("LANGUAGE");
  ASSERT_TRUE(app);
  EXPECT_EQ(wait_for_report()["language"], "fr-FR");
}

TEST_F(ShellTest, ShownWindowDrawsThePage) {
  auto app = build_shown("index.html#idle", {100, 80});
  ASSERT_TRUE(app);
  Window* window = app->window("main");
  wait_for_report();
  // The window is placed at 100, 80 and then given 1.5 s to draw before the root window is
  // captured.
  pump_until([&] { return window->outer_position() == PhysicalPosition{100, 80}; });
  pump_for(1500ms);
  const std::string shot = std::string(PELTO_BINARY_DIR) + "/shell-window.png";
  auto taken = run_process({"import", "-display", DesktopSession::get().display(), "-window", "root", shot});
  ASSERT_TRUE(taken && taken->exit_status == 0);
  // The page's panel colour, not the blank of an empty web view, fills the middle of the window.
  auto pixel = run_process({"convert", shot, "-format", "%[hex:u.p{310,300}]", "info:"});
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->standard_output.substr(0, 6), "1F7A8C") << "see " << shot;

  // Drawn without GL in this process: Mesa's software renderer is not loaded and none of its threads run.
  EXPECT_EQ(testing::read_file("/proc/self/maps").find("libLLVM"), std::string::npos);
  // Checks the command name of every thread in this process.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    EXPECT_FALSE(testing::read_file(task.path() / "comm").starts_with("llvmpipe")) << task.path();
  }
}

TEST_F(ShellTest, PageLivesOnlyWhileTheWindowIsInUse) {
  WindowDescription description = main_window("index.html#idle");
  // A hidden window drops its page after 2 s hidden.
  description.hidden_page_lifetime = 2s;
  auto app = build({description});
  ASSERT_TRUE(app);
  Window* window = app->window("main");
  pump_for(500ms);
  EXPECT_EQ(window->web_view(), nullptr);
  // Built hidden, the window has no web view, no web processes and no report, because the page is
  // not loaded before the first show.
  EXPECT_EQ(own_web_processes(), std::vector<std::string>{});
  EXPECT_EQ(log->report_count(), 0u);
  // WebKit comes with the web view module, loaded at the first show.
  const auto webkit_mapped = [] { return testing::maps_file(getpid(), "/libwebkit2gtk-4.1.so"); };
  EXPECT_FALSE(webkit_mapped());

  window->show();
  wait_for_report();
  EXPECT_EQ(own_web_processes(), WEB_PROCESSES);
  EXPECT_TRUE(webkit_mapped());

  // Hidden for less than the lifetime, it keeps its page, whatever the time it was hidden before.
  WebKitWebView* view = window->web_view();
  window->hide();
  // Each hide here lasts 700 ms, under the 2 s lifetime. The test then checks that the window
  // still has the same view and only one report.
  pump_for(700ms);
  window->show();
  pump_for(1500ms);
  window->hide();
  pump_for(700ms);
  EXPECT_EQ(window->web_view(), view);
  EXPECT_EQ(log->report_count(), 1u);

  // Hidden past it, the page ends with both web processes, and the window is back at the size it was made
  // with; the next show loads the page again.
  window->set_size({300, 200});
  EXPECT_TRUE(pump_until([&] { return window->web_view() == nullptr && own_web_processes().empty(); }))
      << own_web_processes().size() << " web processes left";
  EXPECT_EQ(window->inner_size(), (PhysicalSize{420, 440}));
  // An event for a page that is not loaded is dropped.
  window->emit("focus-changed", json{{"focused", true}});
  window->show();
  // A second report means the page loaded again on this show.
  EXPECT_TRUE(pump_until([&] { return log->report_count() == 2; }, 30s)) << "the page did not load again";
  EXPECT_EQ(own_web_processes(), WEB_PROCESSES);
}

TEST_F(ShellTest, ContextMenuReportsThePickThenTheClose) {
  auto app = build_shown("index.html#menu", {200, 100});
  ASSERT_TRUE(app);
  const json report = wait_for_report();
  EXPECT_EQ(report["shown"], (json{{"ok", nullptr}}));

  GtkMenu* menu = nullptr;
  // The lambda stores the found menu in menu for the checks that follow.
  ASSERT_TRUE(pump_until([&] { return (menu = open_menu()) != nullptr; })) << "no menu opened";

  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<GtkWidget*> items;
  for (GList* l = children; l != nullptr; l = l->next) items.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  // The "#menu" page builds four items: a checked check item, a separator, a disabled item and a
  // plain enabled item.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Managed");
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[0]));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[0])));
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
  EXPECT_FALSE(gtk_widget_get_sensitive(items[2]));
  EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(items[3]));
  EXPECT_TRUE(gtk_widget_get_sensitive(items[3]));

  // Activating the last item should report its id "reset" before the menu closes.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), items[3], TRUE);
  ASSERT_TRUE(pump_until([&] { return !log->events_named("menu-did-close").empty(); }));
  // The extra 200 ms lets any late or duplicate menu event arrive before the count is checked.
  pump_for(200ms);
  const auto menu_events = log->events_named([](const std::string& name) { return name.starts_with("menu-"); });
  ASSERT_EQ(menu_events.size(), 2u) << json(menu_events).dump();
  EXPECT_EQ(menu_events[0], (json{{"name", "menu-item-click"}, {"payload", {{"id", "reset"}}}}));
  EXPECT_EQ(menu_events[1], (json{{"name", "menu-did-close"}, {"payload", nullptr}}));
}

TEST_F(ShellTest, ContextMenuClosedByAClickElsewhereReportsOnlyTheClose) {
  auto app = build_shown("index.html#menu", {200, 100});
  ASSERT_TRUE(app);
  EXPECT_EQ(wait_for_report()["shown"], (json{{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] { return open_menu() != nullptr; })) << "no menu opened";
  pump_for(300ms);
  // A click on the screen far from the menu near 200, 100 dismisses it without picking an item.
  click_at(1200, 750);
  ASSERT_TRUE(pump_until([&] { return !log->events_named("menu-did-close").empty(); }));
  pump_for(200ms);
  EXPECT_TRUE(log->events_named("menu-item-click").empty());
  EXPECT_EQ(open_menu(), nullptr);
}

TrayDescription tray_with(RgbaImage icon) {
  TrayDescription tray;
  tray.icon = icon;
  return tray;
}

class TrayTest : public ShellTest {
 protected:
  void SetUp() override {
    // The base setup runs first so the page commands and context menu are still set, and the tray
    // is added on top.
    ShellTest::SetUp();
    builder.tray_icon(tray_with(testing::shell_test_icon()),
                      [this](Application&, const TrayEvent& event) { clicks.push_back(event); });
  }

  std::vector<TrayEvent> clicks;
};

TEST_F(TrayTest, RegistersWithTheWatcherAndDeliversClicks) {
  StandInWatcher watcher(DesktopSession::get().bus_address());
  auto app = build({main_window("index.html#idle")});
  ASSERT_TRUE(app);
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty(); })) << "the item never registered";
  // rfind with position 0 only matches at the start, so this is a prefix check on the registered
  // service name.
  EXPECT_EQ(watcher.registrations[0].first.rfind("org.kde.StatusNotifierItem-", 0), 0u);

  // Activate, SecondaryActivate and ContextMenu map to the left, middle and right buttons, with
  // the host's coordinates passed through.
  watcher.tell_item("Activate", g_variant_new("(ii)", 1000, 24));
  watcher.tell_item("SecondaryActivate", g_variant_new("(ii)", 5, 6));
  watcher.tell_item("ContextMenu", g_variant_new("(ii)", 7, 8));
  ASSERT_TRUE(pump_until([&] { return clicks.size() == 3; }));
  EXPECT_EQ(clicks[0].button, TrayButton::Left);
  EXPECT_EQ(clicks[0].x, 1000.0);
  EXPECT_EQ(clicks[0].y, 24.0);
  EXPECT_EQ(clicks[1].button, TrayButton::Middle);
  EXPECT_EQ(clicks[2].button, TrayButton::Right);
  EXPECT_EQ(clicks[2].x, 7.0);

  // A host that sends 0, 0 gets the pointer's place.
  GdkDisplay* display = gdk_display_get_default();
  // Moves the pointer to 321, 123, so an Activate at 0, 0 should report that position instead.
  gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display),
                  321, 123);
  gdk_display_flush(display);
  pump_for(100ms);
  watcher.tell_item("Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(pump_until([&] { return clicks.size() == 4; }));
  EXPECT_EQ(clicks[3].button, TrayButton::Left);
  EXPECT_EQ(clicks[3].x, 321.0);
  EXPECT_EQ(clicks[3].y, 123.0);

  // The pixmap: one ARGB32 image of the icon's size, big-endian bytes.
  GVariant* pixmap = nullptr;
  const auto& sender = watcher.registrations.back().second;
  // Reads IconPixmap through the standard Properties interface. The callback stores the reply, or
  // null on error, so pump_until times out if the call fails.
  g_dbus_connection_call(
      watcher.connection(), sender.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        *static_cast<GVariant**>(data) = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      },
      &pixmap);
  ASSERT_TRUE(pump_until([&] { return pixmap != nullptr; }));
  GVariant* boxed = nullptr;
  // Get wraps the value in a variant; unboxed, it is an array of (width, height, bytes) entries.
  g_variant_get(pixmap, "(v)", &boxed);
  ASSERT_EQ(g_variant_n_children(boxed), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(boxed, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
  // 3 x 2 pixels at 4 bytes each is 24 bytes.
  ASSERT_EQ(size, 24u);
  EXPECT_EQ((std::vector<unsigned char>(data, data + 8)), (std::vector<unsigned char>{255, 255, 0, 0, 127, 0, 255, 0}));
  g_variant_unref(bytes);
  g_variant_unref(boxed);
  g_variant_unref(pixmap);
}

// The first two pixels of the item's pixmap, ARGB.
std::vector<unsigned char> first_pixels(StandInWatcher& watcher) {
  GVariant* pixmaps = watcher.item_property("IconPixmap");
  // Returns an empty vector when the property is missing or has no image, which compares unequal
  // to both expected patterns.
  if (pixmaps == nullptr || g_variant_n_children(pixmaps) == 0) return {};
  GVariant* bytes = nullptr;
  gint32 width = 0, height = 0;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
  // Takes at most 8 bytes, so a shorter array does not read past its end.
  std::vector<unsigned char> pixels(data, data + std::min<gsize>(size, 8));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  return pixels;
}

// The first eight bytes of the item's pixmap, in the order first_pixels returns them.
const std::vector<unsigned char> AS_DRAWN{255, 255, 0, 0, 127, 0, 255, 0};
const std::vector<unsigned char> IN_WHITE{255, 255, 255, 255, 127, 255, 255, 255};

TEST_F(TrayTest, ATemplateIconIsWhiteOnADarkDesktopFollowingThePortalThenGtk) {
  const auto& bus = DesktopSession::get().bus_address();
  StandInWatcher watcher(bus);
  TrayDescription tray = tray_with(testing::shell_test_icon());
  tray.template_image = true;
  // Configures the tray again after TrayTest::SetUp, now with template_image set, and ignores
  // clicks.
  builder.tray_icon(tray, [](Application&, const TrayEvent&) {});
  int new_icons = 0;
  // Counts NewIcon signals from the item, so the test can check that hosts are told when the glyph
  // changes.
  const guint subscription = g_dbus_connection_signal_subscribe(
      watcher.connection(), nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        ++*static_cast<int*>(data);
      },
      &new_icons, nullptr);
  GtkSettings* gtk = nullptr;
  {
    // The portal starts with colour scheme 1. Its scope ends the app and the portal before the
    // signal subscription is dropped.
    testing::StandInPortal portal(bus, 1);
    auto app = build({main_window("index.html#idle")});
    ASSERT_TRUE(app);
    // The default settings object is taken after build(), and the tests toggle its dark-theme
    // preference to see the fallback.
    gtk = gtk_settings_get_default();
    ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty(); }));
    EXPECT_TRUE(pump_until([&] { return first_pixels(watcher) == IN_WHITE; })) << "prefer dark: a white glyph";

    portal.set_color_scheme(2);
    EXPECT_TRUE(pump_until([&] { return first_pixels(watcher) == AS_DRAWN && new_icons > 0; }))
        << "prefer light: the glyph as drawn, and hosts are told";
    // While the portal gives a preference, turning on GTK's dark theme must not change the glyph.
    g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    pump_for(300ms);
    EXPECT_EQ(first_pixels(watcher), AS_DRAWN) << "the portal's preference comes before GTK's";
    portal.set_color_scheme(0);
    EXPECT_TRUE(pump_until([&] { return first_pixels(watcher) == IN_WHITE; })) << "no preference: GTK's dark theme";

    g_object_set(gtk, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_TRUE(pump_until([&] { return first_pixels(watcher) == AS_DRAWN; })) << "GTK's light theme";
  }
  g_dbus_connection_signal_unsubscribe(watcher.connection(), subscription);
}

TEST_F(TrayTest, ATemplateIconAsksAPortalThatAppearsLaterAndAnOldOneThroughRead) {
  const auto& bus = DesktopSession::get().bus_address();
  StandInWatcher watcher(bus);
  TrayDescription tray = tray_with(testing::shell_test_icon());
  tray.template_image = true;
  builder.tray_icon(tray, [](Application&, const TrayEvent&) {});
  auto app = build({main_window("index.html#idle")});
  ASSERT_TRUE(app);
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty(); }));
  EXPECT_EQ(first_pixels(watcher), AS_DRAWN) << "no portal, GTK's light theme";

  std::optional<testing::StandInPortal> portal;
  // The portal appears only after the item is registered and drawn, and it offers only the older
  // Read-based interface.
  portal.emplace(bus, 1, testing::StandInPortal::Version::ReadOnly);
  EXPECT_TRUE(pump_until([&] { return first_pixels(watcher) == IN_WHITE; }));
  // Destroying the portal takes it off the bus, and the icon goes back to following GTK's light
  // theme.
  portal.reset();
  EXPECT_TRUE(pump_until([&] { return first_pixels(watcher) == AS_DRAWN; })) << "the portal went: GTK's theme again";
}

TEST_F(TrayTest, WarnsOnceWithoutAWatcherAndRegistersWhenOneAppears) {
  // Captures log lines from debug level up, so the warning can be counted.
  testing::LogCapture logs(logging::Level::Debug);
  auto app = build({main_window("index.html#idle")});
  ASSERT_TRUE(app);
  const std::string warning = "WARN pelto::shell::tray No StatusNotifierWatcher";
  ASSERT_TRUE(pump_until([&] { return logs.contains(warning); }));
  pump_for(300ms);
  // The warning is counted after an extra 300 ms, so a repeat would show up as a count of 2.
  EXPECT_EQ(logs.count(warning), 1u);

  {
    // The first watcher goes away at the end of this scope. The item must then register again with
    // the second watcher without logging the warning again.
    StandInWatcher first(DesktopSession::get().bus_address());
    ASSERT_TRUE(pump_until([&] { return !first.registrations.empty(); }));
  }
  pump_for(300ms);
  StandInWatcher second(DesktopSession::get().bus_address());
  ASSERT_TRUE(pump_until([&] { return !second.registrations.empty(); })) << "no registration with the new watcher";
  EXPECT_EQ(logs.count(warning), 1u);
}

}  // namespace
}  // namespace pelto::shell
