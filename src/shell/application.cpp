/*
 * Builds and runs the GTK shell. ApplicationBuilder collects handlers and state; build() then
 * starts GTK on X11, names the program and makes each described window through
 * Impl::create_window. It also subscribes the pages to the desktop colour scheme, starts the tray
 * icon, runs the setup hook and registers the later-start handler. run() delivers Ready from an
 * idle source once gtk_main loops, and windows forward focus and resize changes through deliver(),
 * which logs a handler's exception instead of letting it reach GTK. Impl's destructor takes the
 * pieces down in turn and ends the engine last.
 */
#include "shell/application.h"

#include <gtk/gtk.h>

#include "base/logging.h"
#include "base/process_lifetime.h"
#include "shell/application_impl.h"
#include "shell/color_scheme.h"
#include "shell/gl_environment.h"
#include "shell/single_instance.h"

namespace pelto::shell {
namespace {

// Returning TRUE stops GTK's default handler, which would destroy the widget, so the Hosted record
// and its Window stay valid after a close.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // The agent never destroys its windows: closing one only hides it.
  gtk_widget_hide(widget);
  return TRUE;
}

// SOURCE replaces whatever lies beneath with fully transparent pixels; returning FALSE lets the
// default drawing of the window's content follow.
gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  return FALSE;
}

}  // namespace

Application::Impl::~Impl() {
  // Replaces the later-start handler that build() registered, which reaches this Impl through its
  // owner, with none.
  if (second_instance) on_later_start(nullptr);
  if (theme_subscription != 0) desktop_color_scheme().unsubscribe(theme_subscription);
  tray.reset();
  for (auto& hosted : windows) {
    // A pending release timer is removed first so that it cannot fire once the window is gone.
    if (hosted->release_timer != 0) g_source_remove(hosted->release_timer);
    end_page(*hosted);
    // Disconnects every handler connected with this Hosted as its data (show and hide), so no
    // signal raised while the window is torn down reaches a record being freed.
    g_signal_handlers_disconnect_matched(hosted->window->native_handle(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                         nullptr, hosted.get());
    hosted->window.reset();
  }
  // The engine goes after every page that used it has been ended.
  engine.reset();
}

void Application::Impl::log(logging::Level level, std::string_view target, std::string_view message) {
  logging::write(level, target, message);
}

void Application::Impl::deliver(const RunEvent& event) {
  // Before run() and after it returns no handler is set, so events then are dropped.
  if (!run_handler) return;
  try {
    run_handler(*owner, event);
  } catch (const std::exception& e) {
    log::error(APPLICATION_TARGET, "Run-event handler failed: {}", e.what());
  }
}

// Fails without making anything when the label is empty or already taken, since window() finds
// windows by label alone.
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
  // Null when the window is not transparent or the screen offers no RGBA visual; the window is
  // then drawn opaque and gets no transparent draw handler.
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
  // The described size is stored before apply_size so the window opens at that inner size.
  window.size_ = d.inner_size;
  window.apply_size();
  if (d.position) window.set_position(*d.position);
  if (d.center) gtk_window_set_position(native, GTK_WIN_POS_CENTER);
  if (d.maximized) gtk_window_maximize(native);
  if (d.fullscreen) gtk_window_fullscreen(native);

  // The callbacks keep this raw pointer; it stays valid after the move into windows because only
  // the unique_ptr moves, not the Hosted.
  Hosted* data = hosted.get();
  if (alpha_visual != nullptr) g_signal_connect(widget, "draw", G_CALLBACK(on_draw_transparent), nullptr);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(widget, "show", G_CALLBACK(on_shown), data);
  g_signal_connect(widget, "hide", G_CALLBACK(on_hidden), data);
  // Showing is allowed once the window has a view or an engine can be had to make one; with no web
  // view module it is refused.
  window.can_show_ = [this, data] { return data->window->view_ != nullptr || web_engine() != nullptr; };
  window.focus_changed_ = [this, data](bool focused) { deliver(WindowFocused{data->window->label(), focused}); };
  window.resized_ = [this, data](PhysicalSize size) { deliver(WindowResized{data->window->label(), size}); };

  gtk_widget_realize(widget);
  // With a hidden-page lifetime the page waits for the first show (on_shown); without one it loads
  // now and stays.
  if (!d.hidden_page_lifetime) load_page(*data);
  windows.push_back(std::move(hosted));
  // Shown only after the record has joined windows.
  if (d.visible) window.show();
  return {};
}

// Impl reaches its Application only through owner, set once here; every handler it calls is given
// that Application.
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

// The high-priority idle source runs on the loop's first turn, so Ready arrives once gtk_main is
// looping; clearing the handler afterwards drops any later event.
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
  // Outside run() there is no loop to quit, so the call does nothing.
  if (impl_->running) gtk_main_quit();
}

void Application::exit(int code) {
  // The exit handler runs first; should it return, the status is logged and end_process still ends
  // the process.
  if (impl_->exit_handler) impl_->exit_handler(code);
  log::info(APPLICATION_TARGET, "Exiting with status {}", code);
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

ApplicationBuilder& ApplicationBuilder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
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
  // Fails when no X11 display opens, quoting DISPLAY in the reason, e.g. cannot open a display
  // (DISPLAY is ":0") or (DISPLAY is not set).
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open a display (DISPLAY is ") +
                (display != nullptr ? "\"" + std::string(display) + "\"" : std::string("not set")) + ")");
  }
  // GLib keeps one name per process.
  static const bool named = [&] {
    // The static initialiser runs once per process, so a second build keeps the names the first
    // one set.
    if (!description.identifier.empty()) g_set_prgname(description.identifier.c_str());
    if (!description.product_name.empty()) g_set_application_name(description.product_name.c_str());
    return true;
  }();
  (void)named;
  // The windows' class names the application to the desktop (GNOME's top bar, a launcher's StartupWMClass);
  // GTK's start made one of the executable's name.
  if (!description.product_name.empty()) gdk_set_program_class(description.product_name.c_str());

  // The constructor is private; the builder reaches it as a friend.
  std::unique_ptr<Application> app(new Application());
  Application::Impl& impl = *app->impl_;
  impl.description = std::move(description);
  // The handlers and states are copied, not moved, so the builder still holds them after building.
  impl.commands = commands_;
  impl.context_menu = context_menu_;
  impl.second_instance = second_instance_;
  impl.tray_handler = tray_handler_;
  app->states_ = states_;

  for (const auto& window : impl.description.windows) {
    // The first window that fails ends the build with its reason; the windows made before it are
    // destroyed along with app.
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
          // Goes through owner to the handler stored in Impl, and logs a throwing handler rather
          // than letting the exception reach the tray's event source.
          if (!owner->impl_->tray_handler) return;
          try {
            owner->impl_->tray_handler(*owner, event);
          } catch (const std::exception& e) {
            log::error(APPLICATION_TARGET, "Tray handler failed: {}", e.what());
          }
        });
    impl.tray->start();
  }

  if (setup_) {
    // Runs after the windows and the tray exist, so the hook can reach them; its failure ends the
    // build.
    if (auto set_up = setup_(*app); !set_up) return fail(set_up.error());
  }
  if (impl.second_instance) {
    Application* owner = app.get();
    // Registered only once setup has succeeded, so a build that failed never takes later starts.
    on_later_start([owner](std::vector<std::string> arguments, std::string folder) {
      try {
        owner->impl_->second_instance(*owner, std::move(arguments), std::move(folder));
      } catch (const std::exception& e) {
        log::error(APPLICATION_TARGET, "Second-instance handler failed: {}", e.what());
      }
    });
  }
  return app;
}

}  // namespace pelto::shell
