#pragma once

#include "shell/web_engine.h"

namespace pelto::shell::webview {

// Keeps a transparent window right as compositing managers come and go (a desktop may start its compositor
// after the agent, or run none). With one, the page's transparent parts show what lies behind the window.
// Without one they would be drawn black, so the window is cut to what the page paints (an X shape taken
// from a snapshot of the page), again after every resize. Ends when the view is destroyed.
void follow_compositing(GtkWindow* window, WebKitWebView* view, WebEngineHost& host);

}  // namespace pelto::shell::webview
