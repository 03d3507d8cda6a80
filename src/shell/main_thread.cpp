#include "shell/main_thread.h"

#include <glib.h>

namespace pelto::shell {

void post_to_main_thread(std::function<void()> task) {
  // The loop's own thread runs it at once. Any other thread queues it, even while nobody iterates the loop, as
  // between two iterations or after the loop's end: GLib's invoke would then run it on the calling thread.
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace pelto::shell
