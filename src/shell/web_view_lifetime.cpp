/*
 * Gives each shown window a web view and, when the window has a hidden-page lifetime, ends its
 * page once the window has stayed hidden that long. The engine is built from the module's factory
 * on first need and dropped once no window holds a view. A Hosted record's release_timer is
 * nonzero while an end is pending, so showing the window can cancel it.
 */
#include <gtk/gtk.h>

#include "base/logging.h"
#include "shell/application_impl.h"
#include "shell/context_menu.h"
#include "shell/page_language.h"
#include "shell/page_scheme.h"
#include "shell/web_engine_module.h"

namespace pelto::shell {

WebEngine* Application::Impl::web_engine() {
  if (engine) return engine.get();
  const Result<WebEngineFactory>& factory = web_engine_factory();
  if (!factory) return nullptr;
  engine.reset((*factory)(*this, page_language().c_str()));
  // The engine stays empty, so each later call asks the factory again and logs again.
  if (!engine) log::error(APPLICATION_TARGET, "The web view module made no web engine");
  return engine.get();
}

void Application::Impl::load_page(Hosted& hosted) {
  WebEngine* web = web_engine();
  // Without an engine the window keeps no view, and a later showing tries again.
  if (web == nullptr) return;
  Window& window = *hosted.window;
  window.attach_view(
      web->add_view(window.native_handle(), WebViewOptions{page_url(hosted.page), window.transparent_}, hosted), web);
}

void Application::Impl::end_page(Hosted& hosted) {
  Window& window = *hosted.window;
  WebKitWebView* view = window.view_;
  if (view == nullptr) return;
  close_context_menu(window);
  // This drops the view's handlers whose data is this Hosted (its navigation decisions) before the
  // view is destroyed.
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &hosted);
  // The window stops listening to the view's sizes first, so destroying the view reports no
  // resize.
  window.forget_view();
  gtk_widget_destroy(GTK_WIDGET(view));
  // The next page starts on the window as it was made, as the first did, not at the size the last one left.
  window.size_ = hosted.inner_size;
  window.apply_size();
}

void Application::Impl::release_unused_engine() {
  if (!engine) return;
  for (const auto& hosted : windows) {
    // Any window that still holds a view keeps the shared engine alive.
    if (hosted->window->view_ != nullptr) return;
  }
  engine.reset();
}

void Application::Impl::on_shown(GtkWidget*, gpointer data) {
  auto& hosted = *static_cast<Hosted*>(data);
  // Showing again within the lifetime cancels the pending end, so the page is kept.
  if (hosted.release_timer != 0) {
    g_source_remove(hosted.release_timer);
    hosted.release_timer = 0;
  }
  // The page was ended while hidden, or never loaded, so a new one is made.
  if (hosted.window->view_ == nullptr) hosted.app->load_page(hosted);
}

void Application::Impl::on_hidden(GtkWidget*, gpointer data) {
  auto& hosted = *static_cast<Hosted*>(data);
  // Hiding an already hidden window does not restart the timer, so the lifetime counts from the
  // first hide.
  if (!hosted.hidden_page_lifetime || hosted.release_timer != 0) return;
  hosted.release_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(hosted.hidden_page_lifetime->count()),
      [](gpointer timer_data) -> gboolean {
        auto& hidden = *static_cast<Hosted*>(timer_data);
        hidden.release_timer = 0;
        // The window may be visible again without on_shown having run, so it is checked before the
        // page is ended.
        if (!hidden.window->is_visible()) {
          log::debug(APPLICATION_TARGET, "Ending the page of window {}, hidden for {} ms", hidden.window->label(),
                     hidden.hidden_page_lifetime->count());
          hidden.app->end_page(hidden);
          hidden.app->release_unused_engine();
        }
        return G_SOURCE_REMOVE;
      },
      data, nullptr);
}

}  // namespace pelto::shell
