/*
 * Opens allowed links in the default browser, both when the page asks and when the web view
 * refused a navigation. open_link checks the link with is_link_in_scope and launches it through
 * GIO with a launch context that has keep_off_gl's switches removed. It hands the released reply
 * to on_link_opened, which answers it when the launch ends.
 */
#include "shell/links.h"

#include <gtk/gtk.h>

#include <array>
#include <string>

#include "base/logging.h"
#include "shell/application_impl.h"
#include "shell/gl_environment.h"

namespace pelto::shell {
namespace {

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void on_link_opened(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the reply that open_link released; the reply is empty for refused
  // navigations, which nobody awaits.
  Reply reply(static_cast<PendingReply*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    if (reply) reply->answer(nlohmann::json());
    return;
  }
  // An error with no message still gives the fixed prefix.
  const std::string text = std::string("Cannot open the link: ") + (error != nullptr ? error->message : "");
  g_clear_error(&error);
  log::warn(APPLICATION_TARGET, "{}", text);
  if (reply) reply->answer(fail(text));
}

}  // namespace

bool is_link_in_scope(std::string_view url) {
  constexpr std::array<std::string_view, 4> prefixes = {"mailto:", "tel:", "http://", "https://"};
  for (const auto prefix : prefixes) {
    if (!url.starts_with(prefix)) continue;
    const auto rest = url.substr(prefix.size());
    return rest.size() >= 2 && is_word_character(rest.front());
  }
  return false;
}

void Application::Impl::Hosted::navigation_refused(std::string_view uri, bool by_user) {
  const std::string address(uri);
  // Only a user's click on an allowed link goes to the browser; any other refused navigation is
  // only logged.
  if (by_user && is_link_in_scope(address)) {
    app->open_link(address, nullptr);
  } else {
    log::debug(APPLICATION_TARGET, "Refused to navigate to {}", address);
  }
}

void Application::Impl::open_link(const std::string& url, Reply reply) {
  if (!is_link_in_scope(url)) {
    log::warn(APPLICATION_TARGET, "Refused to open {}: not an allowed link", url);
    if (reply) reply->answer(fail("the link " + url + " is not allowed"));
    return;
  }
  // The browser is no web view of ours: it gets the environment without the switches that keep us off GL.
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  for (const auto& name : keep_off_gl()) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), name.c_str());
  g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr, on_link_opened,
                                          reply.release());
  g_object_unref(launch);
}

}  // namespace pelto::shell
