#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/assets.h"
#include "base/page_call.h"
#include "base/image.h"
#include "shell/window.h"

namespace pelto::shell {

// How one window is made when the application is built.
struct WindowDescription {
  std::string label;
  std::string page = "index.html";  // path of an embedded file, may carry a query or a fragment
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<PhysicalPosition> position;  // none: the window manager's choice
  bool center = false;
  bool resizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;  // takes focus when shown
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Set: the page is loaded only while the window is in use. It loads at the first show, and once the window
  // has stayed hidden this long the web view is ended with its web processes; the next show loads it again.
  // Unset: the page loads when the window is made and stays.
  std::optional<std::chrono::milliseconds> hidden_page_lifetime;
};

enum class TrayButton { Left, Middle, Right };

// An entry of the tray icon's menu: picking it reports a click of that button where the pointer is.
struct TrayMenuItem {
  std::string label;
  TrayButton button = TrayButton::Left;
};

// The tray icon: a StatusNotifierItem, with a menu when it has entries, or an icon in an XEmbed system tray
// while no StatusNotifierWatcher is on the session bus.
struct TrayDescription {
  RgbaImage icon;
  std::string title;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // A template image is a shape: drawn as it is on light panels and in white on dark ones, following the
  // desktop's colour scheme, since Linux hosts do not tint pixmaps.
  bool template_image = false;
  // For hosts that draw icons by name: the icon's name and the files of the icon theme folder to find it in
  // ("hicolor/scalable/status/NAME.svg"), written to a folder of the user's that the item names.
  std::string icon_name;
  AssetSet icon_theme;
};

// What the shell is: fixed at build time.
struct ApplicationDescription {
  std::string product_name;
  std::string version;
  std::string identifier;
  AssetSet page_files;
  std::vector<WindowDescription> windows;
};

// A click on the tray icon at a screen position in device pixels.
struct TrayEvent {
  TrayButton button = TrayButton::Left;
  double x = 0;
  double y = 0;
  // False when nothing tells where the icon is: the host gave no position and the pointer, as the X server
  // last saw it in a Wayland session, is stale. x and y are then that pointer, good only to find its monitor.
  bool positioned = true;
};

// The event loop has started.
struct Ready {};
// A window's inner size changed.
struct WindowResized {
  std::string label;
  PhysicalSize size;
};
// A window gained or lost the focus.
struct WindowFocused {
  std::string label;
  bool focused = false;
};
using RunEvent = std::variant<Ready, WindowResized, WindowFocused>;

enum class ActivationPolicy { Regular, Accessory };

class Application;
using TrayHandler = std::function<void(Application&, const TrayEvent&)>;
using RunHandler = std::function<void(Application&, const RunEvent&)>;
using SetupHook = std::function<Result<void>(Application&)>;
using SecondInstanceHandler =
    std::function<void(Application&, std::vector<std::string> arguments, std::string folder)>;

// The running shell: windows by label, managed state, the event loop. Main thread only, except where said.
class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  const ApplicationDescription& description() const;
  Window* window(std::string_view label);

  // The state of type T handed to the builder, or none.
  template <class T>
  std::shared_ptr<T> state() const {
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Linux has no Dock: an accessory application differs from a regular one only on macOS.
  void set_activation_policy(ActivationPolicy policy);

  // Runs the GTK main loop on this thread, delivering run events to the handler, until quit().
  void run(RunHandler handler);
  void quit();
  // Ends the process at once with this status; no thread is stopped or awaited. With an exit handler, the
  // handler ends it instead.
  [[noreturn]] void exit(int code);
  // Called by exit() (the page's process exit among others) in place of ending the process at once; the
  // process ends with the status all the same should it return.
  void set_exit_handler(std::function<void(int code)> handler);

  struct Impl;

 private:
  friend class ApplicationBuilder;
  Application();

  std::unique_ptr<Impl> impl_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Collects handlers, plug-ins and state, then builds the application with its windows and tray icon.
class ApplicationBuilder {
 public:
  ApplicationBuilder& tray_icon(TrayDescription tray, TrayHandler handler);
  // Registers shared state by its type; false when a state of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }
  // Called on the main thread for every later start of the program that handed itself over to this one
  // (single_instance.h), with that start's arguments and working folder.
  ApplicationBuilder& plugin_single_instance(SecondInstanceHandler handler);
  // Enables "plugin:context_menu|show_context_menu".
  ApplicationBuilder& plugin_context_menu();
  // The handler of the page's calls of the application's own commands; without one, each is answered
  // "command NAME not found". A later one replaces it.
  ApplicationBuilder& commands(CommandHandler handler);
  // Runs once at the end of build(), before the event loop delivers its first event.
  ApplicationBuilder& setup(SetupHook hook);

  // Fails with a reason when there is no display or the setup hook fails.
  [[nodiscard]] Result<std::unique_ptr<Application>> build(ApplicationDescription description);

 private:
  std::optional<TrayDescription> tray_;
  TrayHandler tray_handler_;
  SecondInstanceHandler second_instance_;
  bool context_menu_ = false;
  CommandHandler commands_;
  SetupHook setup_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace pelto::shell
