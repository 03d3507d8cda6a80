/*
 * Turns a page's request into a native GTK menu and reports the user's pick back to the page.
 * parse_context_menu checks the JSON argument into a ContextMenuRequest, entry by entry through
 * parse_entry, and show_context_menu builds, themes and pops up the menu at the pointer. g_open
 * records the one open menu and its window: a new menu first deactivates the old one, and
 * close_context_menu removes it without a report. A close is reported from an idle callback, so a
 * pick's "menu-item-click" reaches the page before "menu-did-close".
 */
#include "shell/context_menu.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "base/logging.h"

namespace pelto::shell {
namespace {

constexpr const char* TARGET = "pelto::shell::context_menu";

// Used only when the request asks for dark, through the class that apply_theme adds; without it
// the menu keeps the desktop's GTK style.
constexpr const char* DARK_MENU_CSS =
    "menu.corvane-dark, .corvane-dark menu { background-color: #262626; color: #f6f6f6; }"
    "menu.corvane-dark menuitem:disabled { color: #8a8a8a; }"
    "menu.corvane-dark menuitem:hover { background-color: #3a3a3a; }";

Result<MenuEntry> parse_entry(const Arguments& arguments, const nlohmann::json& item, std::size_t index) {
  // The prefix of error paths: a bad label in the third item is reported as "items[2].label".
  const std::string key = "items[" + std::to_string(index) + "]";
  if (!item.is_object()) return fail(arguments.error(key, "expected an object"));
  MenuEntry entry;
  // An absent or null separator counts as false. A true one returns at once, so a separator's id,
  // label and other fields are neither needed nor checked.
  if (const auto it = item.find("separator"); it != item.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(arguments.error(key + ".separator", "expected a boolean"));
    if (it->get<bool>()) {
      entry.separator = true;
      return entry;
    }
  }
  const auto id = item.find("id");
  if (id == item.end() || !(id->is_string() || id->is_number())) {
    return fail(arguments.error(key + ".id", "expected a string or a number"));
  }
  // Kept as JSON so the page gets back the type it sent: 7 stays a number and "7" stays a string.
  entry.id = *id;
  const auto label = item.find("label");
  if (label == item.end() || !label->is_string()) return fail(arguments.error(key + ".label", "expected a string"));
  entry.label = label->get<std::string>();
  if (const auto it = item.find("disabled"); it != item.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(arguments.error(key + ".disabled", "expected a boolean"));
    entry.disabled = it->get<bool>();
  }
  // An absent or null value leaves checked unset, which gives a plain item; false gives an
  // unticked check item.
  if (const auto it = item.find("checked"); it != item.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(arguments.error(key + ".checked", "expected a boolean"));
    entry.checked = it->get<bool>();
  }
  return entry;
}

// One open menu at a time; it belongs to the window whose page asked for it.
struct OpenMenu {
  GtkWidget* menu = nullptr;
  Window* window = nullptr;
};
// Cleared by close_context_menu, and by a closed menu's idle callback, but only while it still
// names that menu.
OpenMenu g_open;

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const auto* id = static_cast<const nlohmann::json*>(g_object_get_data(G_OBJECT(item), "corvane-id"));
  if (id != nullptr) window->emit("menu-item-click", nlohmann::json{{"id", *id}});
}

void on_menu_deactivate(GtkMenuShell* shell, gpointer) {
  // GTK closes the menu before it activates the picked item; the page must hear of the pick first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // The reference taken below keeps the menu alive until this runs. The window data is null
        // when close_context_menu cleared it, and then nothing is emitted.
        auto* menu = static_cast<GtkWidget*>(data);
        auto* window = static_cast<Window*>(g_object_get_data(G_OBJECT(menu), "corvane-window"));
        if (window != nullptr) window->emit("menu-did-close", nlohmann::json());
        // By the time this runs, a newer menu may already be recorded here, because
        // show_context_menu deactivates the old menu before it makes the next.
        if (g_open.menu == menu) g_open = {};
        gtk_widget_destroy(menu);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(shell), g_object_unref);
}

void apply_theme(GtkWidget* menu, std::optional<Theme> theme) {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, DARK_MENU_CSS, -1, nullptr);
    return css;
  }();
  GtkStyleContext* style = gtk_widget_get_style_context(menu);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (theme == Theme::Dark) gtk_style_context_add_class(style, "corvane-dark");
}

}  // namespace

Result<ContextMenuRequest> parse_context_menu(const Arguments& arguments) {
  ContextMenuRequest request;
  if (arguments.json().is_object() && arguments.json().contains("theme") && !arguments.json()["theme"].is_null()) {
    auto theme = arguments.string("theme");
    if (!theme) return fail(theme.error());
    if (*theme != "dark" && *theme != "light") return fail(arguments.error("theme", "expected \"dark\" or \"light\""));
    request.theme = *theme == "dark" ? Theme::Dark : Theme::Light;
  }
  auto items = arguments.value("items");
  if (!items) return fail(items.error());
  if (!items->is_array()) return fail(arguments.error("items", "expected an array"));
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto entry = parse_entry(arguments, (*items)[i], i);
    if (!entry) return fail(entry.error());
    request.entries.push_back(std::move(*entry));
  }
  return request;
}

void close_context_menu(const Window& window) {
  // Only the asking window's menu is closed; a menu that belongs to another window stays open.
  if (g_open.menu == nullptr || g_open.window != &window) return;
  GtkWidget* menu = g_open.menu;
  g_open = {};
  // The window is cleared and the handler disconnected before the destroy, so the deactivate path
  // queues no "menu-did-close" for a window that is going away.
  g_object_set_data(G_OBJECT(menu), "corvane-window", nullptr);
  g_signal_handlers_disconnect_by_func(menu, reinterpret_cast<gpointer>(on_menu_deactivate), nullptr);
  gtk_widget_destroy(menu);
}

void show_context_menu(Window& window, const ContextMenuRequest& request) {
  // The old menu goes through on_menu_deactivate, so its page is still told that it closed.
  if (g_open.menu != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(g_open.menu));
  GtkWidget* menu = gtk_menu_new();
  // Known as the window's own, so that the focus it takes is not a loss of the window's focus.
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window.web_view()), nullptr);
  g_object_set_data(G_OBJECT(menu), "corvane-window", &window);
  apply_theme(menu, request.theme);
  for (const auto& entry : request.entries) {
    GtkWidget* item = nullptr;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      if (entry.checked) {
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *entry.checked);
      } else {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
      }
      gtk_widget_set_sensitive(item, !entry.disabled);
      g_object_set_data_full(G_OBJECT(item), "corvane-id", new nlohmann::json(entry.id),
                             [](gpointer id) { delete static_cast<nlohmann::json*>(id); });
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &window);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // No data is passed; the window is read from the menu's own data instead, which
  // close_context_menu can clear.
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_menu_deactivate), nullptr);
  g_open = OpenMenu{menu, &window};

  // The page's call carries no input event, so the menu opens at the pointer's place over the web view.
  GtkWidget* anchor = GTK_WIDGET(window.web_view());
  GdkWindow* gdk = gtk_widget_get_window(anchor);
  GdkDisplay* display = gtk_widget_get_display(anchor);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  if (gdk != nullptr && pointer != nullptr) gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  if (gdk == nullptr) {
    log::warn(TARGET, "The context menu needs a shown window");
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    return;
  }
  // GTK grabs the pointer for the menu with the device and time of a triggering event; a button press at
  // the pointer stands in for the click that the page saw.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event holds its own reference on the window, which gdk_event_free drops.
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
  trigger->button.time = GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  trigger->button.x = x;
  trigger->button.y = y;
  trigger->button.button = GDK_BUTTON_PRIMARY;
  gdk_event_set_device(trigger, pointer);
  const GdkRectangle at{x, y, 1, 1};
  // A 1×1 rectangle at the pointer, with both gravities north-west, puts the menu's top-left
  // corner at the pointer, for example at (120, 40) in the web view's window.
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

}  // namespace pelto::shell
