#include "shell/webview/window_shape.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace pelto::shell::webview {
namespace {

constexpr const char* TARGET = "pelto::shell::webview::window_shape";
// Lets the page lay itself out at a new size before it is looked at.
constexpr guint RESHAPE_DELAY_MS = 100;

struct ShapeState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;
  guint pending = 0;
  GCancellable* snapshot = nullptr;
  WebEngineHost* host = nullptr;
  // The window may still be cut to the page of an earlier view.
  bool shaped = true;

  ~ShapeState() {
    if (pending != 0) g_source_remove(pending);
    if (snapshot != nullptr) {
      g_cancellable_cancel(snapshot);
      g_object_unref(snapshot);
    }
    g_signal_handler_disconnect(screen, composited_handler);
    g_signal_handlers_disconnect_by_data(window, this);
    g_signal_handlers_disconnect_by_data(view, this);
  }
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    // Cancelled: the state may be gone already.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      static_cast<ShapeState*>(data)->host->log(
          logging::Level::Debug, TARGET, std::string("No snapshot of the page to shape the window to: ") + error->message);
    }
    g_error_free(error);
    return;
  }
  auto* state = static_cast<ShapeState*>(data);
  // What the page paints at least half opaque; the view fills the window from its top-left corner. A page
  // that has painted nothing yet would make the window vanish.
  cairo_region_t* painted = gdk_cairo_region_create_from_surface(surface);
  if (!gdk_screen_is_composited(state->screen) && !cairo_region_is_empty(painted)) {
    gtk_widget_shape_combine_region(state->window, painted);
    state->shaped = true;
    // GDK hands the shape to the server with the next frame.
    gtk_widget_queue_draw(state->window);
  }
  cairo_region_destroy(painted);
  cairo_surface_destroy(surface);
}

gboolean on_reshape(gpointer data) {
  auto* state = static_cast<ShapeState*>(data);
  state->pending = 0;
  if (state->snapshot != nullptr) {
    g_cancellable_cancel(state->snapshot);
    g_object_unref(state->snapshot);
    state->snapshot = nullptr;
  }
  if (gdk_screen_is_composited(state->screen)) {
    if (state->shaped) gtk_widget_shape_combine_region(state->window, nullptr);
    state->shaped = false;
    gtk_widget_queue_draw(state->window);
    return G_SOURCE_REMOVE;
  }
  state->snapshot = g_cancellable_new();
  webkit_web_view_get_snapshot(state->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, state->snapshot, on_snapshot, state);
  return G_SOURCE_REMOVE;
}

void reshape_later(ShapeState* state) {
  if (state->pending != 0) g_source_remove(state->pending);
  state->pending = g_timeout_add(RESHAPE_DELAY_MS, on_reshape, state);
}

void on_composited_changed(GdkScreen* screen, gpointer data) {
  auto* state = static_cast<ShapeState*>(data);
  state->host->log(logging::Level::Info, TARGET,
                   gdk_screen_is_composited(screen)
                       ? "A compositing manager runs: transparent windows show what is behind them"
                       : "No compositing manager: transparent windows are cut to what their page paints");
  reshape_later(state);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) reshape_later(static_cast<ShapeState*>(data));
}

void on_resized(GtkWidget*, GdkRectangle*, gpointer data) { reshape_later(static_cast<ShapeState*>(data)); }

void on_mapped(GtkWidget*, gpointer data) { reshape_later(static_cast<ShapeState*>(data)); }

void on_view_destroyed(GtkWidget*, gpointer data) { delete static_cast<ShapeState*>(data); }

}  // namespace

void follow_compositing(GtkWindow* window, WebKitWebView* view, WebEngineHost& host) {
  auto* state = new ShapeState();
  state->host = &host;
  state->window = GTK_WIDGET(window);
  state->view = view;
  state->screen = gtk_widget_get_screen(GTK_WIDGET(window));
  state->composited_handler =
      g_signal_connect(state->screen, "composited-changed", G_CALLBACK(on_composited_changed), state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view, "size-allocate", G_CALLBACK(on_resized), state);
  g_signal_connect(window, "map", G_CALLBACK(on_mapped), state);
  // The view may go before its window does, and the window may get a new view.
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), state);
}

}  // namespace pelto::shell::webview
