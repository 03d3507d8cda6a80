#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/javascript/context.h"
#include "base/result.h"
#include "shell/application.h"

namespace pelto {

inline constexpr const char* MAIN_WINDOW = "main";
inline constexpr const char* PRODUCT_NAME = "Corvane";
inline constexpr const char* APPLICATION_IDENTIFIER = "io.corvane.pelto";
// The tray glyph as a symbolic icon, in the icon theme folder embedded from icons/theme.
inline constexpr const char* TRAY_ICON_NAME = "corvane-tray-symbolic";

// How long the popup stays hidden before its page is ended with the web processes, which the next show
// starts again. Fixed when the executable is built: three minutes in the product.
extern const std::chrono::milliseconds HIDDEN_PAGE_LIFETIME;

// The agent's user interface on the window shell: tray icon, popup window "main" and page commands.
struct CorvaneWindow {
  // Connects the first backend client from the configuration, then builds the shell with its tray icon and
  // the hidden window "main". Fails only when the shell cannot be built.
  [[nodiscard]] static Result<std::unique_ptr<shell::Application>> build(context::AgentSources sources);

  // Runs the event loop on this thread with handle_run_event, for as long as the loop runs.
  static void run(shell::Application& application);

  // One agent per user and machine. True for the first start, which goes on. A later start hands its
  // arguments to the running agent, which shows its popup, logs so and gets false: it ends there.
  [[nodiscard]] static bool first_instance(const Paths& paths, const std::vector<std::string>& arguments);
};

// The window "main" as the shell makes it: 420 x 440, undecorated, transparent, hidden, not resizable, its page
// loaded only while it is in use.
shell::WindowDescription main_window_description();

// The tray menu's one entry, which does what a left click does; in French when the page's language is "fr-FR".
shell::TrayMenuItem tray_menu_entry(std::string_view page_language);

// A left click shows the popup under the click and focuses it, or hides it when it is shown. A click that tells
// nothing of where the icon is places it as one at the top-right corner of the work area, where trays are.
void handle_tray_event(shell::Application& application, const shell::TrayEvent& event);

// Re-anchors the popup when it is resized, hides it when it loses focus, and asks for its shadow when ready.
void handle_run_event(shell::Application& application, const shell::RunEvent& event);

// Makes the process an accessory: no Dock icon, no menu bar of its own.
[[nodiscard]] Result<void> setup_app(shell::Application& application);

// A later start of the agent shows the popup as a click at the top-right corner of the work area of the monitor
// that holds the pointer does, or focuses it when it is shown; its arguments and folder are ignored.
void on_second_instance(shell::Application& application, std::vector<std::string> arguments, std::string folder);

}  // namespace pelto
