/*
 * Puts the application's tray icon on the desktop as a StatusNotifierItem on the session bus, with
 * an XEmbed icon as the fallback. The item's constructor prepares its bus name, the icon pixmap
 * and an optional icon theme on disk; start() then asks for the session bus in the background, and
 * the Callbacks chain continues from there: on_bus exports the object and the menu and claims the
 * name, on_name_acquired watches for a watcher, and each watcher that appears gets a registration
 * whose outcome reaches watched(). D-Bus method calls and menu activations become TrayEvents for
 * the click handler. TrayIcon turns the watcher state into hiding or showing the XEmbed icon.
 */
#include "shell/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "base/logging.h"
#include "shell/color_scheme.h"

namespace pelto::shell {
namespace {

constexpr const char* TARGET = "pelto::shell::tray";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* MENU_PATH = "/MenuBar";
// Key under which each dbusmenu entry keeps its index into menu_, read back by on_menu_entry.
constexpr const char* MENU_ENTRY_KEY = "corvane-tray-entry";

// Introspection data for the exported object: on_property answers every property declared here and
// on_method handles all four methods.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once, on first use, and kept for the life of the process; registration uses its first and
// only interface.
GDBusNodeInfo* item_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  return info;
}

// A new floating empty array, which is consumed when returned to GDBus or embedded with @ in
// g_variant_new.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A click that came without a position was where the pointer is, as far as the X server can tell.
TrayEvent at_pointer(TrayEvent event) {
  const PhysicalPosition pointer = pointer_position();
  event.x = pointer.x;
  event.y = pointer.y;
  // Inside a Wayland session the X pointer position cannot be relied on, so the event is flagged
  // as not positioned although x and y are filled.
  event.positioned = !in_wayland_session();
  return event;
}

}  // namespace

// Moves alpha to the front of each pixel: RGBA (10, 20, 30, 200) becomes (200, 10, 20, 30), or
// (200, 255, 255, 255) with white as the colour. The output is zero-filled at the input's size, so
// trailing bytes of an incomplete pixel stay zero.
std::vector<unsigned char> argb32_from_rgba(const RgbaImage& image, std::optional<Rgb> colour) {
  std::vector<unsigned char> out(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = colour ? colour->r : image.rgba[i];
    out[i + 2] = colour ? colour->g : image.rgba[i + 1];
    out[i + 3] = colour ? colour->b : image.rgba[i + 2];
  }
  return out;
}

// Stops at the first file that fails, leaving any earlier files written.
bool write_icon_theme(const std::string& folder, const AssetSet& files) {
  for (const auto& file : files.files()) {
    gchar* path = g_build_filename(folder.c_str(), std::string(file.path).c_str(), nullptr);
    gchar* parent = g_path_get_dirname(path);
    GError* error = nullptr;
    const bool written =
        g_mkdir_with_parents(parent, 0700) == 0 &&
        g_file_set_contents(path, reinterpret_cast<const gchar*>(file.bytes.data()),
                            static_cast<gssize>(file.bytes.size()), &error);
    if (!written) {
      // error stays null when the folder could not be made, since g_mkdir_with_parents sets none;
      // hence "no folder".
      log::warn(TARGET, "Cannot write the tray icon {}: {}", path, error != nullptr ? error->message : "no folder");
      g_clear_error(&error);
    }
    g_free(parent);
    g_free(path);
    if (!written) return false;
  }
  return true;
}

// Static trampolines handed to GLib with the item as user data; being a member struct, they can
// reach its private state.
struct StatusNotifierItem::Callbacks {
  // A cancelled lookup means the item is being destroyed, so data is left untouched and nothing is
  // reported; any other failure reports watched(false) once.
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (connection == nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (!cancelled) log::warn(TARGET, "No session bus for a StatusNotifierItem: {}", error->message);
      g_error_free(error);
      if (!cancelled) static_cast<StatusNotifierItem*>(data)->watched(false);
      return;
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->connection_ = connection;
    // Static so that the table outlives the registration that points at it.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    self->object_id_ = g_dbus_connection_register_object(connection, ITEM_PATH, item_info()->interfaces[0], &vtable,
                                                         self, nullptr, &error);
    if (self->object_id_ == 0) {
      log::warn(TARGET, "Cannot export the tray icon on the session bus: {}", error->message);
      g_error_free(error);
      self->watched(false);
      return;
    }
    // The menu is exported before the name is claimed, so a host that reads Menu after
    // registration finds MENU_PATH.
    if (!self->menu_.empty()) self->export_menu();
    // Registration with a watcher waits for on_name_acquired, so a watcher is only told about a
    // name the item already owns.
    self->owner_id_ = g_bus_own_name_on_connection(connection, self->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   on_name_acquired, nullptr, self, nullptr);
  }

  static void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // A repeated acquisition of the name must not add a second watch.
    if (self->watch_id_ != 0) return;
    // GLib calls one of the two handlers at once for the watcher's current state, so a desktop
    // without a watcher still produces watched(false).
    self->watch_id_ = g_bus_watch_name_on_connection(connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_watcher_appeared, on_watcher_vanished, self, nullptr);
  }

  // Each new watcher knows nothing of earlier registrations, so the item registers again every
  // time one appears.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<StatusNotifierItem*>(data)->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->registered_ = false;
    self->watched(false);
  }

  // Only a successful call reports watched(true); an error, including a cancellation during
  // destruction, returns without touching the item.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer == nullptr) {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        log::warn(TARGET, "The StatusNotifierWatcher refused the tray icon: {}", error->message);
      }
      g_error_free(error);
      return;
    }
    g_variant_unref(answer);
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->registered_ = true;
    log::debug(TARGET, "Tray icon registered as {}", self->bus_name_);
    self->watched(true);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string name = method;
    // The reply goes out before the handler runs, so the host never waits on the application's
    // reaction.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Scroll") return;
    gint32 x = 0, y = 0;
    // Every method left after Scroll takes two int32 coordinates.
    g_variant_get(parameters, "(ii)", &x, &y);
    TrayEvent event;
    // Activate is the left button, SecondaryActivate the middle one, and ContextMenu the right
    // one.
    event.button = name == "Activate" ? TrayButton::Left : name == "SecondaryActivate" ? TrayButton::Middle
                                                                                        : TrayButton::Right;
    event.x = x;
    event.y = y;
    // Some tray hosts do not know where the click was.
    if (x == 0 && y == 0) event = at_pointer(event);
    if (self->on_click_) self->on_click_(event);
  }

  static void on_menu_entry(DbusmenuMenuitem* entry, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(entry), MENU_ENTRY_KEY));
    // Guards against an index that does not fit the current menu.
    if (index >= self->menu_.size()) return;
    TrayEvent event;
    event.button = self->menu_[index].button;
    // A menu event carries no position: the click was where the pointer is now.
    if (self->on_click_) self->on_click_(at_pointer(event));
  }

  // Each branch returns a new floating value, or a fresh reference to pixmap_, for GDBus to
  // consume while the item keeps its own reference.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string(self->title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return g_variant_ref(self->pixmap_);
    if (name == "IconName") return g_variant_new_string(self->icon_name_.c_str());
    if (name == "IconThemePath") return g_variant_new_string(self->icon_theme_path_.c_str());
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->title_.c_str(), self->tooltip_.c_str());
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // "/" tells the host that no menu is exported.
    if (name == "Menu") return g_variant_new_object_path(self->menu_server_ != nullptr ? MENU_PATH : "/");
    // Reached only for names outside ITEM_XML.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }
};

StatusNotifierItem::StatusNotifierItem(std::string id, const TrayDescription& tray, ClickHandler on_click)
    : id_(std::move(id)),
      title_(tray.title),
      tooltip_(tray.tooltip),
      on_click_(std::move(on_click)),
      menu_(tray.menu),
      icon_(tray.icon) {
  static std::atomic<int> counter{0};
  // The pid and a per-process counter keep names distinct across processes and across items of one
  // process, for example "org.kde.StatusNotifierItem-4242-2" for the second item of process 4242.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  if (tray.template_image) {
    // The subscription captures this and is removed in the destructor, before the item's state
    // goes away.
    theme_subscription_ = desktop_color_scheme().subscribe([this](Theme panel) { draw_for(panel); });
  }
  // Light keeps the image's own colours; only a template image is redrawn for the panel's theme.
  draw_for(tray.template_image ? desktop_color_scheme().theme() : Theme::Light);
  if (!tray.icon_name.empty()) {
    // The icon name is set only when every theme file was written, so a failure leaves IconName
    // empty and hosts use the pixmap.
    gchar* folder = g_build_filename(g_get_user_runtime_dir(), id_.c_str(), "icons", nullptr);
    if (write_icon_theme(folder, tray.icon_theme)) {
      icon_name_ = tray.icon_name;
      icon_theme_path_ = folder;
    }
    g_free(folder);
  }
  cancellable_ = g_cancellable_new();
}

void StatusNotifierItem::draw_for(Theme panel) {
  // The bytes live on the heap and are handed to the GVariant without a copy; the notify function
  // frees them when the variant is finalised.
  auto* argb = new std::vector<unsigned char>(
      argb32_from_rgba(icon_, panel == Theme::Dark ? std::optional<Rgb>(WHITE) : std::nullopt));
  GVariant* bytes = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, argb->data(), argb->size(), TRUE,
      [](gpointer data) { delete static_cast<std::vector<unsigned char>*>(data); }, argb);
  GVariant* entry =
      g_variant_new("(ii@ay)", static_cast<gint32>(icon_.width), static_cast<gint32>(icon_.height), bytes);
  if (pixmap_ != nullptr) g_variant_unref(pixmap_);
  // Sinking gives the item a strong reference, which on_property shares and the destructor drops.
  pixmap_ = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1));
  // Before export no host can have read the icon, so no signal is needed.
  if (object_id_ != 0) {
    g_dbus_connection_emit_signal(connection_, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr, nullptr);
  }
}

StatusNotifierItem::~StatusNotifierItem() {
  // Unsubscribing first keeps a theme change from redrawing an item that is being torn down.
  if (theme_subscription_ != 0) desktop_color_scheme().unsubscribe(theme_subscription_);
  // Cancelling makes pending bus and registration callbacks see G_IO_ERROR_CANCELLED and return
  // without using the item.
  g_cancellable_cancel(cancellable_);
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (owner_id_ != 0) g_bus_unown_name(owner_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (connection_ != nullptr) g_object_unref(connection_);
  g_object_unref(cancellable_);
  // pixmap_ is never null here, because the constructor always draws once.
  g_variant_unref(pixmap_);
}

void StatusNotifierItem::start(WatcherHandler on_watcher) {
  on_watcher_ = std::move(on_watcher);
  // The outcome arrives later in Callbacks::on_bus on the main context.
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, Callbacks::on_bus, this);
}

void StatusNotifierItem::watched(bool watched) {
  // Without a handler, changes in the watcher state are dropped.
  if (on_watcher_) on_watcher_(watched);
}

void StatusNotifierItem::export_menu() {
  // The server exports itself on the session bus connection that the item uses.
  menu_server_ = dbusmenu_server_new(MENU_PATH);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (std::size_t i = 0; i < menu_.size(); ++i) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menu_[i].label.c_str());
    // The index is stored as a pointer-sized integer and read back with GPOINTER_TO_SIZE.
    g_object_set_data(G_OBJECT(entry), MENU_ENTRY_KEY, GSIZE_TO_POINTER(i));
    g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Callbacks::on_menu_entry), this);
    dbusmenu_menuitem_child_append(root, entry);
    // The local references are dropped once the entry is handed to root, and root once it is
    // handed to the server.
    g_object_unref(entry);
  }
  dbusmenu_server_set_root(menu_server_, root);
  g_object_unref(root);
}

void StatusNotifierItem::register_with_watcher() {
  // The watcher is given the item's bus name and reads the properties from ITEM_PATH under that
  // name.
  g_dbus_connection_call(connection_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         Callbacks::on_registered, this);
}

}  // namespace pelto::shell

namespace pelto::shell {

TrayIcon::TrayIcon(std::string id, const TrayDescription& tray, StatusNotifierItem::ClickHandler on_click)
    : item_(std::move(id), tray, on_click), xembed_(tray, on_click) {}

void TrayIcon::start() {
  item_.start([this](bool watched) {
    // The XEmbed icon is shown exactly while no watcher holds the item.
    xembed_.set_shown(!watched);
    if (watched || warned_) return;
    // warned_ keeps this to one message per TrayIcon, however often the watcher comes and goes.
    warned_ = true;
    if (XEmbedIcon::tray_present()) {
      log::info(TARGET, "No StatusNotifierWatcher on the session bus: the tray icon goes to the XEmbed system tray");
    } else if (item_.on_bus()) {
      // Without a bus the item has said so already.
      log::warn(TARGET,
                "No StatusNotifierWatcher on the session bus nor an XEmbed system tray, so no tray icon until one "
                "appears");
    }
  });
}

}  // namespace pelto::shell
