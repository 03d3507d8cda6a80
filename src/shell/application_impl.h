#pragma once

// The application's insides, shared by the files that hold its parts: the bridge, the links, the built-in
// commands and the web view's lifetime. Main thread only.

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/tray.h"
#include "shell/web_engine.h"

typedef struct _GtkWidget GtkWidget;

namespace pelto::shell {

// The log target of all of these parts.
inline constexpr const char* APPLICATION_TARGET = "pelto::shell::application";

struct Application::Impl final : WebEngineHost {
  // One window with what its page needs.
  struct Hosted final : WebViewClient {
    Impl* app = nullptr;
    std::unique_ptr<Window> window;
    std::string page;
    LogicalSize inner_size;
    std::optional<std::chrono::milliseconds> hidden_page_lifetime;
    guint release_timer = 0;

    void page_call(std::optional<std::string> command, std::string arguments,
                   std::unique_ptr<PageReply> reply) override;
    void navigation_refused(std::string_view uri, bool by_user) override;
  };

  Application* owner = nullptr;
  ApplicationDescription description;
  // Made with the first page and ended with the last, taking the web processes along.
  std::unique_ptr<WebEngine> engine;
  std::vector<std::unique_ptr<Hosted>> windows;
  CommandHandler commands;
  bool context_menu = false;
  TrayHandler tray_handler;
  std::unique_ptr<TrayIcon> tray;
  unsigned theme_subscription = 0;
  SecondInstanceHandler second_instance;
  std::function<void(int)> exit_handler;
  RunHandler run_handler;
  bool running = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  void log(logging::Level level, std::string_view target, std::string_view message) override;
  const EmbeddedFile* page_file(std::string_view path) override { return description.page_files.find(path); }

  void deliver(const RunEvent& event);
  Result<void> create_window(const WindowDescription& d);

  // web_view_lifetime.cpp
  // None when the web view module cannot be loaded, which its loader has logged.
  WebEngine* web_engine();
  void load_page(Hosted& hosted);
  void end_page(Hosted& hosted);
  void release_unused_engine();
  static void on_shown(GtkWidget*, gpointer data);
  static void on_hidden(GtkWidget*, gpointer data);

  // bridge.cpp
  void dispatch(Window& window, Arguments call, Reply reply);
  // plugin_commands.cpp: false for a name that is none of them.
  bool dispatch_builtin(Window& window, const Arguments& arguments, Reply& reply);
  // links.cpp
  void open_link(const std::string& url, Reply reply);
};

}  // namespace pelto::shell
