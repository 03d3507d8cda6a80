#pragma once

// The seam between the window shell and the web view module (corvane-webview.so), the only part of the agent
// that links WebKitGTK; the shell loads it with dlopen when a window first needs its page. Both sides are built
// together, and nothing of the agent's own libraries is linked into the module: what it needs of the shell
// (logging, the page's files) comes through WebEngineHost, so it shares the agent's state instead of holding a
// copy. Main thread only, on both sides.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_level.h"
#include "base/assets.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pelto::shell {

// Raised with every change to the classes below or to what they pass; a module of another version is refused.
inline constexpr std::uint32_t WEB_ENGINE_INTERFACE = 1;

// The scheme that the engine serves the page's embedded files on.
inline constexpr const char* PAGE_SCHEME = "pelto";

// What the module exports: the interface it was built for, and the factory.
inline constexpr const char* WEB_ENGINE_INTERFACE_SYMBOL = "pelto_web_engine_interface";
inline constexpr const char* WEB_ENGINE_FACTORY_SYMBOL = "pelto_web_engine_create";

// The answer to one page call, given once.
class PageReply {
 public:
  virtual ~PageReply() = default;
  // The JSON text that the page's promise resolves with.
  virtual void answer(std::string_view json_text) = 0;
};

// What an engine asks of the shell, for as long as it lives.
class WebEngineHost {
 public:
  virtual void log(logging::Level level, std::string_view target, std::string_view message) = 0;
  // The embedded file that a request of the page's own scheme names (its path, undecoded), or none.
  virtual const EmbeddedFile* page_file(std::string_view path) = 0;

 protected:
  ~WebEngineHost() = default;
};

// What one web view tells the shell, until the view is destroyed.
class WebViewClient {
 public:
  // A call of the page: the command's name, none when the call is no object with one; its arguments as JSON
  // text, "null" when it has none.
  virtual void page_call(std::optional<std::string> command, std::string arguments, std::unique_ptr<PageReply> reply) = 0;
  // The page was kept from going to an address that is not its own; by_user when a click or a gesture asked.
  virtual void navigation_refused(std::string_view uri, bool by_user) = 0;

 protected:
  ~WebViewClient() = default;
};

struct WebViewOptions {
  std::string url;
  // Clear where the page paints nothing; without a compositing manager the window is cut to the page.
  bool transparent = false;
};

// The web views of one application, sharing one web context and its web processes, which end with it.
class WebEngine {
 public:
  virtual ~WebEngine() = default;
  // Adds a view to the window, with the keyboard focus, and starts loading the page. The shell ends it with
  // gtk_widget_destroy, before the engine.
  virtual WebKitWebView* add_view(GtkWindow* window, const WebViewOptions& options, WebViewClient& client) = 0;
  virtual void run_script(WebKitWebView* view, std::string_view script) = 0;
};

// The factory's signature, checked only after the interface version: it may change with the version.
using WebEngineFactory = WebEngine* (*)(WebEngineHost& host, const char* language);

}  // namespace pelto::shell
