/*
 * Builds the web view module's engine on WebKitGTK. One ephemeral web context per engine serves
 * the page scheme from the host's embedded files, and each window gets a view on that context. A
 * view follows navigation only to that scheme and passes every refused one to its client. It
 * suppresses WebKit's own context menu and passes messages posted to the "host" handler to the
 * client, with a ScriptReply that answers the page's promise. The two extern "C" symbols give the
 * module's interface version and its factory, which returns null instead of letting an exception
 * leave the module.
 */
#include "shell/web_engine.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/webview/window_shape.h"

namespace pelto::shell::webview {
namespace {

constexpr const char* HANDLER_NAME = "host";

// Holds the page's promise until the shell answers it.
class ScriptReply final : public PageReply {
 public:
  // Both are referenced here and released in the destructor, so an answer can come after the
  // signal handler has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() override {
    g_object_unref(context_);
    webkit_script_message_reply_unref(reply_);
  }

  void answer(std::string_view json_text) override {
    // A string_view need not end in a NUL, which jsc_value_new_string needs.
    const std::string text(json_text);
    // The page receives the JSON text as a string, not as a parsed value.
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<WebEngineHost*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The path is percent-decoded before lookup, so a request for "/a%20b.css" looks up "/a b.css";
  // a path that cannot be decoded gives null and is not found.
  gchar* decoded = g_uri_unescape_string(raw_path != nullptr ? raw_path : "", nullptr);
  const EmbeddedFile* file = decoded != nullptr ? host->page_file(decoded) : nullptr;
  g_free(decoded);
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page",
                                raw_path != nullptr ? raw_path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gssize>(file->bytes.size());
  // The stream reads the file's bytes in place with no free function, so the embedded bytes must
  // stay alive while WebKit reads them.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), size, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string mime(file->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool is_page_uri(const char* uri) {
  // The scheme name followed by a colon; a URI that merely contains the name elsewhere does not
  // match.
  const std::string prefix = std::string(PAGE_SCHEME) + ":";
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Responses are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only in-view navigation to the page scheme goes ahead; a new-window request is refused even
  // for a page URI.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link click or user gesture is told apart from navigation that the page's script starts on
  // its own.
  const bool by_user = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                       webkit_navigation_action_is_user_gesture(action);
  static_cast<WebViewClient*>(data)->navigation_refused(uri != nullptr ? uri : "", by_user);
  return TRUE;
}

gboolean on_web_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Returning TRUE keeps WebKit from showing its own menu.
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  std::optional<std::string> command;
  // The arguments stay "null" when the message is not an object, when "args" is missing, undefined
  // or null, or when it cannot be turned into JSON. The command stays empty unless "cmd" is a
  // string.
  std::string arguments = "null";
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) {
      gchar* text = jsc_value_to_string(cmd);
      command = text;
      g_free(text);
    }
    g_object_unref(cmd);
    JSCValue* raw_arguments = jsc_value_object_get_property(message, "args");
    if (!jsc_value_is_undefined(raw_arguments) && !jsc_value_is_null(raw_arguments)) {
      // An indent of 0 gives compact JSON.
      gchar* json = jsc_value_to_json(raw_arguments, 0);
      if (json != nullptr) arguments = json;
      g_free(json);
    }
    g_object_unref(raw_arguments);
  }
  static_cast<WebViewClient*>(data)->page_call(
      std::move(command), std::move(arguments),
      std::make_unique<ScriptReply>(reply, jsc_value_get_context(message)));
  return TRUE;
}

// The view's page calls, followed until the view is destroyed.
struct PageCalls {
  // A reference is held so that the handler can still be disconnected after the view lets the
  // manager go.
  WebKitUserContentManager* content;
  gulong handler = 0;

  explicit PageCalls(WebKitUserContentManager* manager)
      : content(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))) {}
  PageCalls(const PageCalls&) = delete;
  PageCalls& operator=(const PageCalls&) = delete;
  ~PageCalls() { stop(); }

  void stop() {
    // stop() can be called twice: once when the view is destroyed and again from the destructor,
    // which then does nothing.
    if (content == nullptr) return;
    g_signal_handler_disconnect(content, handler);
    g_object_unref(content);
    content = nullptr;
  }
  static void on_view_destroyed(GtkWidget*, gpointer data) { static_cast<PageCalls*>(data)->stop(); }
};

class Engine final : public WebEngine {
 public:
  Engine(WebEngineHost& host, const char* language) : host_(host), context_(webkit_web_context_new_ephemeral()) {
    // Requests for the page scheme are served from the host's files.
    webkit_web_context_register_uri_scheme(context_, PAGE_SCHEME, on_page_request, &host_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
    // WebKit takes a NULL-terminated list; here it holds the single language given.
    const gchar* languages[] = {language, nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // The web context owns the network process.
  ~Engine() override { g_object_unref(context_); }

  WebKitWebView* add_view(GtkWindow* window, const WebViewOptions& options, WebViewClient& client) override {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    // The view holds the content manager from here on, so the local reference is dropped.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The popup is small: software rendering costs nothing and works without a GPU (a plain X server, a VM).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (options.transparent) {
      // A fully transparent background lets compositing, or the window shape, show what lies
      // behind the page.
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    if (options.transparent) follow_compositing(window, view, host_);
    // The client is the signal's data, which is what the shell uses to disconnect these handlers
    // before it destroys the view.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &client);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_web_context_menu), nullptr);
    // The content manager may outlive the view; the client hears nothing of it once the view is destroyed.
    auto* calls = new PageCalls(content);
    // The "::host" detail matches HANDLER_NAME; the handler is connected before the name is
    // registered, so no message arrives unheard.
    calls->handler =
        g_signal_connect(content, "script-message-with-reply-received::host", G_CALLBACK(on_script_message), &client);
    // The destroy notify deletes the PageCalls when the view drops this handler, after stop() has
    // already run on destroy.
    g_signal_connect_data(view, "destroy", G_CALLBACK(PageCalls::on_view_destroyed), calls,
                          [](gpointer data, GClosure*) { delete static_cast<PageCalls*>(data); },
                          static_cast<GConnectFlags>(0));
    // A null world name registers the handler in the page's default script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME, nullptr);

    gtk_widget_show(GTK_WIDGET(view));
    // The keys go to the page from the first show on.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    // The load starts only after every handler is in place, so even the first navigation is
    // decided by on_decide_policy.
    webkit_web_view_load_uri(view, options.url.c_str());
    return view;
  }

  void run_script(WebKitWebView* view, std::string_view script) override {
    // No callback is given, so the script's result and any error are dropped.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

 private:
  WebEngineHost& host_;
  WebKitWebContext* context_;
};

}  // namespace
}  // namespace pelto::shell::webview

// The module's exports: nothing else of it is visible.
extern "C" [[gnu::visibility("default")]] const std::uint32_t pelto_web_engine_interface =
    pelto::shell::WEB_ENGINE_INTERFACE;

// The factory crosses a C boundary, so any exception becomes a null engine, which the shell logs.
extern "C" [[gnu::visibility("default")]] pelto::shell::WebEngine* pelto_web_engine_create(
    pelto::shell::WebEngineHost& host, const char* language) noexcept {
  try {
    return new pelto::shell::webview::Engine(host, language);
  } catch (...) {
    return nullptr;
  }
}
