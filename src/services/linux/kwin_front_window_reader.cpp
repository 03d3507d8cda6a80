#include "services/linux/kwin_front_window_reader.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/logging.h"

namespace pelto::services::linux {
namespace {

constexpr const char* TARGET = "pelto::services::linux::kwin_front_window_reader";

constexpr const char* KWIN_NAME = "org.kde.KWin";
constexpr const char* SCRIPTING_INTERFACE = "org.kde.kwin.Scripting";
constexpr const char* SCRIPT_INTERFACE = "org.kde.kwin.Script";

constexpr const char* INTROSPECTION = R"(<node>
  <interface name="io.corvane.FrontWindow">
    <method name="Activated">
      <arg type="s" name="pid" direction="in"/>
      <arg type="s" name="width" direction="in"/>
      <arg type="s" name="height" direction="in"/>
    </method>
  </interface>
</node>)";

// KWin 5 offers activeClient and clientActivated, KWin 6 activeWindow and windowActivated.
constexpr const char* SCRIPT_BODY = R"(
function activeWindow() {
  return workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;
}
function report() {
  var window = activeWindow();
  var shown = window ? !window.desktopWindow && !window.dock : false;
  var geometry = shown ? window.frameGeometry : null;
  callDBus(AGENT, OBJECT, INTERFACE, "Activated",
           shown ? String(window.pid) : "0",
           shown ? String(Math.round(geometry.width)) : "0",
           shown ? String(Math.round(geometry.height)) : "0");
}
(workspace.windowActivated !== undefined ? workspace.windowActivated : workspace.clientActivated).connect(report);
report();
)";

// The newest reader of this process: an older one leaves the script alone when it goes.
std::atomic<std::uint64_t> latest_generation{0};

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void unload_script(const SessionBus& bus) {
  (void)bus.call(KWIN_NAME, "/Scripting", SCRIPTING_INTERFACE, "unloadScript",
                 g_variant_new("(s)", KWIN_SCRIPT_PLUGIN), G_VARIANT_TYPE("(b)"));
}

std::filesystem::path script_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute() && std::filesystem::is_directory(runtime))
    return runtime;
  return std::filesystem::temp_directory_path();
}

// A file of the user's only, since KWin runs what it holds.
Result<std::filesystem::path> write_script(const std::string& text) {
  auto file = write_new_file(script_folder(), "corvane-kwin-", ".js", text);
  if (!file) return fail("cannot write the KWin script: " + file.error());
  return file;
}

}  // namespace

std::string kwin_script(const std::string& agent) {
  using nlohmann::json;
  return "var AGENT = " + json(agent).dump() + ";\nvar OBJECT = " + json(FRONT_WINDOW_OBJECT).dump() +
         ";\nvar INTERFACE = " + json(FRONT_WINDOW_INTERFACE).dump() + ";\n" + SCRIPT_BODY;
}

std::optional<FocusedWindow> parse_kwin_report(std::string_view pid, std::string_view width, std::string_view height) {
  const auto p = parse_decimal<std::int64_t>(pid);
  const auto w = parse_decimal<std::uint32_t>(width);
  const auto h = parse_decimal<std::uint32_t>(height);
  if (!p || !w || !h || *p < 0) return std::nullopt;
  return FocusedWindow{*p, *w, *h};
}

KWinFrontWindowReader::KWinFrontWindowReader(SessionBus bus, std::filesystem::path proc_root)
    : bus_(std::move(bus)), proc_root_(std::move(proc_root)) {}

Result<std::unique_ptr<KWinFrontWindowReader>> KWinFrontWindowReader::start(SessionBus bus,
                                                                             std::filesystem::path proc_root) {
  auto owner = bus.owner_of(KWIN_NAME);
  if (!owner) return fail("KWin is not on the session bus");
  std::unique_ptr<KWinFrontWindowReader> reader(new KWinFrontWindowReader(std::move(bus), std::move(proc_root)));
  reader->kwin_owner_ = std::move(*owner);

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
  if (node == nullptr) return fail(error_text(error));
  static const GDBusInterfaceVTable vtable = {&KWinFrontWindowReader::on_method_call, nullptr, nullptr, {}};
  g_main_context_push_thread_default(reader->bus_.context());
  reader->registration_ = g_dbus_connection_register_object(reader->bus_.connection(), FRONT_WINDOW_OBJECT,
                                                            node->interfaces[0], &vtable, reader.get(), nullptr, &error);
  g_main_context_pop_thread_default(reader->bus_.context());
  g_dbus_node_info_unref(node);
  if (reader->registration_ == 0) return fail(error_text(error));

  auto file = write_script(kwin_script(reader->bus_.unique_name()));
  if (!file) return fail(file.error());
  reader->script_file_ = std::move(*file);
  reader->generation_ = ++latest_generation;
  unload_script(reader->bus_);
  auto loaded =
      reader->bus_.call(KWIN_NAME, "/Scripting", SCRIPTING_INTERFACE, "loadScript",
                        g_variant_new("(ss)", reader->script_file_.c_str(), KWIN_SCRIPT_PLUGIN), G_VARIANT_TYPE("(i)"));
  if (!loaded) return fail("KWin did not load the script: " + loaded.error());
  gint32 id = -1;
  g_variant_get(loaded->get(), "(i)", &id);
  if (id < 0) return fail("KWin did not load the script");
  // KWin 6 keeps a script below /Scripting, KWin 5 at the top.
  std::string error_of_first;
  for (const auto& path : {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
    auto ran = reader->bus_.call(KWIN_NAME, path.c_str(), SCRIPT_INTERFACE, "run", nullptr, nullptr);
    if (ran) return reader;
    if (error_of_first.empty()) error_of_first = ran.error();
  }
  return fail("KWin did not run the script: " + error_of_first);
}

KWinFrontWindowReader::~KWinFrontWindowReader() {
  if (generation_ != 0 && generation_ == latest_generation.load()) unload_script(bus_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_.connection(), registration_);
  if (!script_file_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(script_file_, ignored);
  }
}

void KWinFrontWindowReader::on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                           const gchar* method, GVariant* parameters,
                                           GDBusMethodInvocation* invocation, gpointer self) {
  auto* reader = static_cast<KWinFrontWindowReader*>(self);
  if (sender == nullptr || reader->kwin_owner_ != sender) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only KWin reports the active window");
    return;
  }
  if (g_strcmp0(method, "Activated") == 0) {
    const gchar* pid = nullptr;
    const gchar* width = nullptr;
    const gchar* height = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &pid, &width, &height);
    reader->focused_ = parse_kwin_report(pid, width, height);
    if (!reader->focused_) log::debug(TARGET, "KWin's script reported a window it could not tell.");
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The script has been read once it reports.
  if (!reader->script_file_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(reader->script_file_, ignored);
    reader->script_file_.clear();
  }
}

std::optional<FrontWindow> KWinFrontWindowReader::front_window() {
  bus_.dispatch_pending();
  if (!focused_) return std::nullopt;
  return focused_window_front(*focused_, proc_root_);
}

}  // namespace pelto::services::linux
