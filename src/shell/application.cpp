#include "shell/application.h"

#include <gtk/gtk.h>

#include <thread>

#include "base/logging.h"
#include "base/process.h"
#include "shell/color_scheme.h"
#include "shell/context_menu.h"
#include "shell/gl_environment.h"
#include "shell/link_scope.h"
#include "shell/main_thread.h"
#include "shell/page_language.h"
#include "shell/page_scheme.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/web_engine.h"
#include "shell/web_engine_module.h"

namespace pelto::shell {
namespace {

constexpr const char* TARGET = "pelto::shell::application";

// Answers one page call exactly once. Made, answered and destroyed on the main thread.
class PendingReply {
 public:
  PendingReply(std::string command, std::unique_ptr<PageReply> reply)
      : command_(std::move(command)), reply_(std::move(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_) answer(fail("command " + command_ + " gave no answer"));
  }

  void answer(const Result<nlohmann::json>& result) {
    if (answered_) return;
    answered_ = true;
    reply_->answer(answer_text(result));
  }

 private:
  std::string command_;
  std::unique_ptr<PageReply> reply_;
  bool answered_ = false;
};

using Reply = std::unique_ptr<PendingReply>;

constexpr const char* PLATFORM_NAME = "linux";

Result<LogicalSize> logical_size_argument(const Arguments& arguments) {
  // X11 keeps window sizes in 16 bits.
  constexpr double LARGEST = 32767;
  LogicalSize size;
  for (const auto& [key, field] : {std::pair{"width", &size.width}, std::pair{"height", &size.height}}) {
    auto value = arguments.number(key);
    if (!value) return fail(value.error());
    if (!(*value >= 1 && *value <= LARGEST)) return fail(arguments.error(key, "expected a number from 1 to 32767"));
    *field = static_cast<std::uint32_t>(*value + 0.5);
  }
  return size;
}

}  // namespace

struct Application::Impl final : WebEngineHost {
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
  std::shared_ptr<const std::map<std::string, CommandHandler, std::less<>>> commands;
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
  ~Impl() {
    if (second_instance) on_later_start(nullptr);
    if (theme_subscription != 0) desktop_color_scheme().unsubscribe(theme_subscription);
    tray.reset();
    for (auto& hosted : windows) {
      if (hosted->release_timer != 0) g_source_remove(hosted->release_timer);
      end_page(*hosted);
      g_signal_handlers_disconnect_matched(hosted->window->native_handle(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                           nullptr, hosted.get());
      hosted->window.reset();
    }
    engine.reset();
  }

  void log(logging::Level level, std::string_view target, std::string_view message) override {
    logging::write(level, target, message);
  }
  const EmbeddedFile* page_file(std::string_view path) override { return description.page_files.find(path); }

  void deliver(const RunEvent& event) {
    if (!run_handler) return;
    try {
      run_handler(*owner, event);
    } catch (const std::exception& e) {
      log::error(TARGET, "Run-event handler failed: {}", e.what());
    }
  }

  Result<void> create_window(const WindowDescription& d);
  // None when the web view module cannot be loaded, which its loader has logged.
  WebEngine* web_engine();
  void load_page(Hosted& hosted);
  void end_page(Hosted& hosted);
  void release_unused_engine();
  static void on_shown(GtkWidget*, gpointer data);
  static void on_hidden(GtkWidget*, gpointer data);
  void dispatch(Window& window, const std::string& command, const nlohmann::json& args, Reply reply);
  bool dispatch_builtin(Window& window, const Arguments& arguments, Reply& reply);
  void open_link(const std::string& url, Reply reply);
};

namespace {

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // The agent never destroys its windows: closing one only hides it.
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  return FALSE;
}

void on_link_opened(GObject*, GAsyncResult* result, gpointer data) {
  Reply reply(static_cast<PendingReply*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    if (reply) reply->answer(nlohmann::json());
    return;
  }
  const std::string text = std::string("Cannot open the link: ") + (error != nullptr ? error->message : "");
  g_clear_error(&error);
  log::warn(TARGET, "{}", text);
  if (reply) reply->answer(fail(text));
}

}  // namespace

void Application::Impl::Hosted::page_call(std::optional<std::string> command, std::string arguments,
                                          std::unique_ptr<PageReply> raw_reply) {
  auto reply = std::make_unique<PendingReply>(command.value_or(""), std::move(raw_reply));
  if (!command) {
    reply->answer(fail("a host call is an object {cmd, args} with a command name"));
    return;
  }
  nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
  if (args.is_discarded()) args = nlohmann::json();
  app->dispatch(*window, *command, args, std::move(reply));
}

void Application::Impl::Hosted::navigation_refused(std::string_view uri, bool by_user) {
  const std::string address(uri);
  if (by_user && is_link_in_scope(address)) {
    app->open_link(address, nullptr);
  } else {
    log::debug(TARGET, "Refused to navigate to {}", address);
  }
}

void Application::Impl::open_link(const std::string& url, Reply reply) {
  if (!is_link_in_scope(url)) {
    log::warn(TARGET, "Refused to open {}: not an allowed link", url);
    if (reply) reply->answer(fail("the link " + url + " is not allowed"));
    return;
  }
  // The browser is no web view of ours: it gets the environment without the switches that keep us off GL.
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  for (const auto& name : keep_off_gl()) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), name.c_str());
  g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr, on_link_opened,
                                          reply.release());
  g_object_unref(launch);
}

Result<void> Application::Impl::create_window(const WindowDescription& d) {
  if (d.label.empty()) return fail("a window needs a label");
  for (const auto& hosted : windows) {
    if (hosted->window->label() == d.label) return fail("two windows are labelled " + d.label);
  }
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* native = GTK_WINDOW(widget);
  gtk_window_set_title(native, d.title.c_str());
  gtk_window_set_decorated(native, d.decorations);
  gtk_window_set_deletable(native, d.closable);
  gtk_window_set_keep_above(native, d.always_on_top);
  gtk_window_set_skip_taskbar_hint(native, d.skip_taskbar);
  gtk_window_set_accept_focus(native, d.focus);
  gtk_window_set_focus_on_map(native, d.focus);

  // With an alpha channel even without a compositing manager, which may start later.
  GdkVisual* alpha_visual = d.transparent ? gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)) : nullptr;
  if (alpha_visual != nullptr) {
    gtk_widget_set_visual(widget, alpha_visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  auto hosted = std::make_unique<Hosted>();
  hosted->app = this;
  hosted->page = d.page;
  hosted->inner_size = d.inner_size;
  hosted->hidden_page_lifetime = d.hidden_page_lifetime;
  hosted->window.reset(new Window(d.label, native, d.resizable, d.decorations, d.transparent));
  Window& window = *hosted->window;
  window.size_ = d.inner_size;
  window.apply_size();
  if (d.position) window.set_position(*d.position);
  if (d.center) gtk_window_set_position(native, GTK_WIN_POS_CENTER);
  if (d.maximized) gtk_window_maximize(native);
  if (d.fullscreen) gtk_window_fullscreen(native);

  Hosted* data = hosted.get();
  if (alpha_visual != nullptr) g_signal_connect(widget, "draw", G_CALLBACK(on_draw_transparent), nullptr);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(widget, "show", G_CALLBACK(on_shown), data);
  g_signal_connect(widget, "hide", G_CALLBACK(on_hidden), data);
  window.can_show_ = [this, data] { return data->window->view_ != nullptr || web_engine() != nullptr; };
  window.focus_changed_ = [this, data](bool focused) { deliver(WindowFocused{data->window->label(), focused}); };
  window.resized_ = [this, data](PhysicalSize size) { deliver(WindowResized{data->window->label(), size}); };

  gtk_widget_realize(widget);
  if (!d.hidden_page_lifetime) load_page(*data);
  windows.push_back(std::move(hosted));
  if (d.visible) window.show();
  return {};
}

WebEngine* Application::Impl::web_engine() {
  if (engine) return engine.get();
  const Result<WebEngineFactory>& factory = web_engine_factory();
  if (!factory) return nullptr;
  engine.reset((*factory)(*this, page_language().c_str()));
  if (!engine) log::error(TARGET, "The web view module made no web engine");
  return engine.get();
}

void Application::Impl::load_page(Hosted& hosted) {
  WebEngine* web = web_engine();
  if (web == nullptr) return;
  Window& window = *hosted.window;
  window.attach_view(
      web->add_view(window.native_handle(), WebViewOptions{page_url(hosted.page), window.transparent_}, hosted), web);
}

void Application::Impl::end_page(Hosted& hosted) {
  Window& window = *hosted.window;
  WebKitWebView* view = window.view_;
  if (view == nullptr) return;
  close_context_menu(window);
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &hosted);
  window.forget_view();
  gtk_widget_destroy(GTK_WIDGET(view));
  // The next page starts on the window as it was made, as the first did, not at the size the last one left.
  window.size_ = hosted.inner_size;
  window.apply_size();
}

void Application::Impl::release_unused_engine() {
  if (!engine) return;
  for (const auto& hosted : windows) {
    if (hosted->window->view_ != nullptr) return;
  }
  engine.reset();
}

void Application::Impl::on_shown(GtkWidget*, gpointer data) {
  auto& hosted = *static_cast<Hosted*>(data);
  if (hosted.release_timer != 0) {
    g_source_remove(hosted.release_timer);
    hosted.release_timer = 0;
  }
  if (hosted.window->view_ == nullptr) hosted.app->load_page(hosted);
}

void Application::Impl::on_hidden(GtkWidget*, gpointer data) {
  auto& hosted = *static_cast<Hosted*>(data);
  if (!hosted.hidden_page_lifetime || hosted.release_timer != 0) return;
  hosted.release_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(hosted.hidden_page_lifetime->count()),
      [](gpointer data) -> gboolean {
        auto& hosted = *static_cast<Hosted*>(data);
        hosted.release_timer = 0;
        if (!hosted.window->is_visible()) {
          log::debug(TARGET, "Ending the page of window {}, hidden for {} ms", hosted.window->label(),
                     hosted.hidden_page_lifetime->count());
          hosted.app->end_page(hosted);
          hosted.app->release_unused_engine();
        }
        return G_SOURCE_REMOVE;
      },
      data, nullptr);
}

void Application::Impl::dispatch(Window& window, const std::string& command, const nlohmann::json& args,
                                 Reply reply) {
  Arguments arguments(command, args);
  if (command.starts_with("plugin:")) {
    if (!dispatch_builtin(window, arguments, reply)) reply->answer(fail(command_not_found(command)));
    return;
  }
  const auto it = commands->find(command);
  if (it == commands->end()) {
    reply->answer(fail(command_not_found(command)));
    return;
  }
  auto work = [handler = it->second, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
    Result<nlohmann::json> result;
    try {
      result = handler(arguments);
    } catch (const std::exception& e) {
      result = fail("command " + arguments.command() + " failed: " + e.what());
    } catch (...) {
      result = fail("command " + arguments.command() + " failed");
    }
    std::shared_ptr<PendingReply> shared(std::move(reply));
    post_to_main_thread([shared = std::move(shared), result = std::move(result)]() { shared->answer(result); });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception& e) {
    log::error(TARGET, "Cannot start command {}: {}", command, e.what());
  }
}

bool Application::Impl::dispatch_builtin(Window& window, const Arguments& arguments, Reply& reply) {
  const std::string& command = arguments.command();
  if (command == "plugin:shell|open") {
    auto url = arguments.string("url");
    if (url) {
      open_link(*url, std::move(reply));
    } else {
      reply->answer(fail(url.error()));
    }
    return true;
  }
  if (command == "plugin:process|exit") {
    auto code = arguments.int32("code");
    if (code) owner->exit(*code);
    reply->answer(fail(code.error()));
    return true;
  }
  const auto done = [](auto&&) { return nlohmann::json(); };
  Result<nlohmann::json> answer;
  if (command == "plugin:window|set_size") {
    answer = logical_size_argument(arguments).map([&](LogicalSize size) {
      window.set_size(size);
      return nlohmann::json();
    });
  } else if (command == "plugin:window|set_skip_taskbar") {
    auto skip = arguments.boolean("skip");
    if (skip) window.set_skip_taskbar(*skip);
    answer = skip.map(done);
  } else if (command == "plugin:window|set_resizable") {
    auto resizable = arguments.boolean("resizable");
    if (resizable) window.set_resizable(*resizable);
    answer = resizable.map(done);
  } else if (command == "plugin:window|hide") {
    window.hide();
    answer = nlohmann::json();
  } else if (command == "plugin:window|theme") {
    answer = nlohmann::json(std::string(theme_name(window.theme())));
  } else if (command == "plugin:app|version") {
    answer = nlohmann::json(description.version);
  } else if (command == "plugin:os|platform") {
    answer = nlohmann::json(PLATFORM_NAME);
  } else if (command == "plugin:context_menu|show_context_menu" && context_menu) {
    auto request = parse_context_menu(arguments);
    if (request) show_context_menu(window, *request);
    answer = request.map(done);
  } else {
    return false;
  }
  reply->answer(answer);
  return true;
}

Application::Application() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

Application::~Application() = default;

const ApplicationDescription& Application::description() const { return impl_->description; }

Window* Application::window(std::string_view label) {
  for (const auto& hosted : impl_->windows) {
    if (hosted->window->label() == label) return hosted->window.get();
  }
  return nullptr;
}

void Application::set_activation_policy(ActivationPolicy) {}

void Application::run(RunHandler handler) {
  impl_->run_handler = std::move(handler);
  impl_->running = true;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->deliver(Ready{});
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  gtk_main();
  impl_->running = false;
  impl_->run_handler = nullptr;
}

void Application::quit() {
  if (impl_->running) gtk_main_quit();
}

void Application::exit(int code) {
  if (impl_->exit_handler) impl_->exit_handler(code);
  log::info(TARGET, "Exiting with status {}", code);
  end_process(code);
}

void Application::set_exit_handler(std::function<void(int code)> handler) { impl_->exit_handler = std::move(handler); }

ApplicationBuilder& ApplicationBuilder::tray_icon(TrayDescription tray, TrayHandler handler) {
  tray_ = std::move(tray);
  tray_handler_ = std::move(handler);
  return *this;
}

ApplicationBuilder& ApplicationBuilder::plugin_single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  return *this;
}

ApplicationBuilder& ApplicationBuilder::plugin_context_menu() {
  context_menu_ = true;
  return *this;
}

ApplicationBuilder& ApplicationBuilder::command(std::string name, CommandHandler handler) {
  commands_[std::move(name)] = std::move(handler);
  return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Application>> ApplicationBuilder::build(ApplicationDescription description) {
  (void)keep_off_gl();
  // A window can be placed only on X11; in a Wayland session the popup runs through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open a display (DISPLAY is ") +
                (display != nullptr ? "\"" + std::string(display) + "\"" : std::string("not set")) + ")");
  }
  // GLib keeps one name per process.
  static const bool named = [&] {
    if (!description.identifier.empty()) g_set_prgname(description.identifier.c_str());
    if (!description.product_name.empty()) g_set_application_name(description.product_name.c_str());
    return true;
  }();
  (void)named;
  // The windows' class names the application to the desktop (GNOME's top bar, a launcher's StartupWMClass);
  // GTK's start made one of the executable's name.
  if (!description.product_name.empty()) gdk_set_program_class(description.product_name.c_str());

  std::unique_ptr<Application> app(new Application());
  Application::Impl& impl = *app->impl_;
  impl.description = std::move(description);
  impl.commands = std::make_shared<const std::map<std::string, CommandHandler, std::less<>>>(commands_);
  impl.context_menu = context_menu_;
  impl.second_instance = second_instance_;
  impl.tray_handler = tray_handler_;
  app->states_ = states_;

  for (const auto& window : impl.description.windows) {
    if (auto made = impl.create_window(window); !made) return fail(made.error());
  }
  // Each page follows the desktop's colour scheme as the tray glyph does.
  impl.theme_subscription = desktop_color_scheme().subscribe([&impl](Theme theme) {
    for (const auto& hosted : impl.windows) {
      hosted->window->emit("theme-changed", nlohmann::json{{"theme", std::string(theme_name(theme))}});
    }
  });

  if (tray_) {
    Application* owner = app.get();
    impl.tray = std::make_unique<TrayIcon>(
        impl.description.identifier, *tray_, [owner](const TrayEvent& event) {
          if (!owner->impl_->tray_handler) return;
          try {
            owner->impl_->tray_handler(*owner, event);
          } catch (const std::exception& e) {
            log::error(TARGET, "Tray handler failed: {}", e.what());
          }
        });
    impl.tray->start();
  }

  if (setup_) {
    if (auto set_up = setup_(*app); !set_up) return fail(set_up.error());
  }
  if (impl.second_instance) {
    Application* owner = app.get();
    on_later_start([owner](std::vector<std::string> arguments, std::string folder) {
      try {
        owner->impl_->second_instance(*owner, std::move(arguments), std::move(folder));
      } catch (const std::exception& e) {
        log::error(TARGET, "Second-instance handler failed: {}", e.what());
      }
    });
  }
  return app;
}

}  // namespace pelto::shell
