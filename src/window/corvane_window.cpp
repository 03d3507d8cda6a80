/*
 * Builds and runs the agent's tray interface: a tray icon whose left click shows or hides the
 * hidden popup window "main", placed just under the click inside the work area of the monitor that
 * holds it. build wires into the shell the tray handler, a client context shared with the page
 * commands, a store for the last click, the single-instance plugin and the setup step. show_at
 * places the popup and records the click in that store; handle_run_event reads it back to re-place
 * the popup on resize, and hides the popup when it loses focus. Under Sway, moves go through the
 * compositor's IPC by X window id instead of through the shell.
 */
#include "window/corvane_window.h"

#include <unistd.h>

#include <type_traits>
#include <variant>

#include "api/javascript/command_handler.h"
#include "base/agent_version.h"
#include "base/logging.h"
#include "pelto_page.h"
#include "pelto_tray_icon.h"
#include "pelto_tray_icon_theme.h"
#include "window/popup_position.h"
#include "shell/page_language.h"
#include "shell/single_instance.h"
#include "services/platform.h"

// Last: Xlib defines macros (None, Status) that the headers above must not see.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace pelto {
namespace {

// Log target used by every log line in this file.
constexpr const char* TARGET = "pelto::corvane_window";
// How long a later start waits for the running agent to take its name on the session bus.
constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT{5000};

// The work area of the monitor that holds the point; in Sway the focused output's, which the X server does
// not know.
WorkArea work_area_at(const shell::Window& window, shell::PhysicalPosition point) {
  // A compositor placement that is present and answers gives the work area; otherwise the shell's
  // work area for the monitor that holds the point is used.
  if (services::CompositorPlacement* sway = services::compositor_placement()) {
    if (auto area = sway->work_area()) return {area->x, area->y, area->width, area->height};
  }
  const shell::PhysicalRect area = window.work_area_at(point);
  return {area.x, area.y, area.width, area.height};
}

// Takes the size as a parameter so that a resize can re-place the popup with its new size rather
// than the requested one.
void place_under_click(shell::Window& window, context::ClickPosition click, shell::PhysicalSize size) {
  // whole truncates the fractional click and clamps it to 32 bits, with NaN giving 0, only to pick
  // the monitor; place_popup gets the exact doubles.
  const WorkArea area = work_area_at(window, {whole(click.x), whole(click.y)});
  const PopupPosition position = place_popup(click.x, click.y, {size.width, size.height}, area);
  services::CompositorPlacement* sway = services::compositor_placement();
  // gtk_widget_get_window gives null while the widget is not realised; that case falls through to
  // the shell's set_position.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.native_handle()));
  // Sway's move needs an X window id, so a native window that is not X11, or no Sway at all, goes
  // through the shell.
  if (sway != nullptr && native != nullptr && GDK_IS_X11_WINDOW(native)) {
    // A move through X would make Sway centre the window again.
    sway->move(gdk_x11_window_get_xid(native), position.x, position.y);
    return;
  }
  window.set_position(shell::PhysicalPosition{position.x, position.y});
}

// Where a tray would be when nothing tells where the icon is: the top-right corner of the work area of the
// monitor that holds the pointer.
context::ClickPosition tray_corner(const shell::Window& window, shell::PhysicalPosition pointer) {
  // Example: a work area at (0, 30) that is 1920 wide gives the click (1920, 30); place_popup then
  // puts a 420-wide popup at x 1745, which is pulled back to 1500 so that it ends at the area's
  // right edge. The sum is done in 64 bits because x plus width can pass the 32-bit range.
  const WorkArea area = work_area_at(window, pointer);
  return {static_cast<double>(std::int64_t{area.x} + area.width), static_cast<double>(area.y)};
}

// The popup is shown before it is placed and focused; the click is stored last, and only when the
// shell manages a SystrayIconPosition.
void show_at(shell::Application& application, shell::Window& window, context::ClickPosition click) {
  window.show();
  place_under_click(window, click, window.requested_size());
  window.set_focus();
  if (auto stored = application.state<context::SystrayIconPosition>()) stored->set(click);
}

}  // namespace

bool CorvaneWindow::first_instance(const Paths& paths, const std::vector<std::string>& arguments) {
  // The lock file is keyed by the application identifier and lives in the agent's folder, so one
  // user's starts share it.
  const auto lock = shell::instance_lock_file(APPLICATION_IDENTIFIER, paths.agent_folder());
  auto claim = shell::claim_single_instance(lock, APPLICATION_IDENTIFIER);
  // When the claim cannot be made, true lets this process go on; two agents may then run.
  if (!claim) {
    // Better two agents than none.
    log::warn(TARGET, "Cannot tell whether another agent runs for this user: {}", claim.error());
    return true;
  }
  if (claim->role == shell::InstanceRole::First) return true;
  // current_path with an error code does not throw; on failure it gives an empty path, and the
  // running agent gets an empty folder.
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  // A failed hand-over is only logged: this start still ends with false.
  if (auto handed = shell::hand_over_to_running(APPLICATION_IDENTIFIER, arguments, folder.string(), HAND_OVER_TIMEOUT);
      !handed) {
    log::warn(TARGET, "Cannot ask the running agent to show its popup: {}", handed.error());
  }
  log::info(TARGET, "Corvane already runs for this user (process {}); this start ends", claim->holder);
  return false;
}

shell::TrayMenuItem tray_menu_entry(std::string_view page_language) {
  // Only the exact tag "fr-FR" gets French; "fr" or "fr-CA" get English.
  return shell::TrayMenuItem{page_language == "fr-FR" ? "Ouvrir Corvane" : "Open Corvane", shell::TrayButton::Left};
}

// The window starts hidden and uncentred, with no position of its own, because place_under_click
// positions it each time it is shown.
shell::WindowDescription main_window_description() {
  shell::WindowDescription window;
  window.label = MAIN_WINDOW;
  window.page = "index.html";
  window.title = PRODUCT_NAME;
  window.inner_size = {420, 440};
  window.position = std::nullopt;
  window.center = false;
  window.resizable = false;
  window.closable = true;
  window.fullscreen = false;
  window.maximized = false;
  window.focus = true;
  window.transparent = true;
  window.visible = false;
  window.decorations = false;
  window.always_on_top = false;
  window.skip_taskbar = false;
  // Most users open the popup once, to enter their key: its page and web processes should not stay for that.
  window.hidden_page_lifetime = HIDDEN_PAGE_LIFETIME;
  return window;
}

Result<std::unique_ptr<shell::Application>> CorvaneWindow::build(context::AgentSources sources) {
  shell::ApplicationBuilder builder;
  builder.tray_icon(shell::TrayDescription{.icon = tray_icon_image(),
                                           .title = {},
                                           .tooltip = {},
                                           .menu = {tray_menu_entry(shell::page_language())},
                                           .template_image = true,
                                           .icon_name = TRAY_ICON_NAME,
                                           .icon_theme = tray_icon_theme()},
                    handle_tray_event);

  // connect_configured_client runs here, before sources is moved into the command state below;
  // swapping the two would connect with a moved-from value.
  auto shared = std::make_shared<context::PeltoContext>(context::connect_configured_client(sources));
  builder.manage(shared);
  // Holds the last click that show_at recorded, for handle_run_event to re-place the popup on
  // resize.
  builder.manage(std::make_shared<context::SystrayIconPosition>());
  builder.plugin_single_instance(on_second_instance);
  builder.plugin_context_menu();

  // The context pointer is shared with the shell's managed state, so page commands and the shell
  // see one client.
  auto state = std::make_shared<const api::javascript::CommandState>(
      api::javascript::CommandState{std::move(sources), std::move(shared)});
  // Each call copies the shared_ptr to the const state, so the state lives as long as any command
  // that still runs.
  builder.commands([state](Arguments call, CommandReply reply) {
    api::javascript::handle_command(std::move(call), state, std::move(reply));
  });
  builder.setup(setup_app);

  // The shell creates only one window, "main", from this description.
  return builder.build(shell::ApplicationDescription{
      .product_name = PRODUCT_NAME,
      .version = AGENT_VERSION,
      .identifier = APPLICATION_IDENTIFIER,
      .page_files = page_files(),
      .windows = {main_window_description()},
  });
}

void CorvaneWindow::run(shell::Application& application) { application.run(handle_run_event); }

// Only the left button acts; a missing window ends the event silently.
void handle_tray_event(shell::Application& application, const shell::TrayEvent& event) {
  if (event.button != shell::TrayButton::Left) return;
  shell::Window* window = application.window(MAIN_WINDOW);
  if (window == nullptr) return;
  if (window->is_visible()) {
    window->hide();
    return;
  }
  // With no icon position in the event, its x and y serve only to pick a monitor, and the popup
  // goes under that monitor's top-right corner.
  show_at(application, *window,
          event.positioned ? context::ClickPosition{event.x, event.y}
                           : tray_corner(*window, {whole(event.x), whole(event.y)}));
}

// The window is looked up for every event kind; kinds other than the three below do nothing.
void handle_run_event(shell::Application& application, const shell::RunEvent& event) {
  std::visit(
      [&](const auto& happened) {
        using Event = std::decay_t<decltype(happened)>;
        shell::Window* window = application.window(MAIN_WINDOW);
        if (window == nullptr) return;
        if constexpr (std::is_same_v<Event, shell::WindowResized>) {
          const auto stored = application.state<context::SystrayIconPosition>();
          // With no store, a value-initialised click is used for the re-placement.
          place_under_click(*window, stored ? stored->get() : context::ClickPosition{}, happened.size);
        } else if constexpr (std::is_same_v<Event, shell::WindowFocused>) {
          // Losing focus hides the popup, so a click anywhere else dismisses it.
          if (!happened.focused) window->hide();
        } else if constexpr (std::is_same_v<Event, shell::Ready>) {
          // Nothing to do when the platform cannot draw one (no compositing manager).
          (void)window->set_shadow(true);
        }
      },
      event);
}

// Always succeeds; the only step is the activation policy.
Result<void> setup_app(shell::Application& application) {
  application.set_activation_policy(shell::ActivationPolicy::Accessory);
  return {};
}

// A visible popup only regains focus; a hidden one opens at the tray corner of the monitor under
// the pointer.
void on_second_instance(shell::Application& application, std::vector<std::string>, std::string) {
  shell::Window* window = application.window(MAIN_WINDOW);
  if (window == nullptr) return;
  if (window->is_visible()) {
    window->set_focus();
    return;
  }
  show_at(application, *window, tray_corner(*window, shell::pointer_position()));
}

}  // namespace pelto
