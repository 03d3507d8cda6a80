/*
 * Sets, once per process, the environment switches that keep GTK and WebKit off GL, and lists only
 * the ones it set itself, so that a caller can remove exactly those again.
 */
#include "shell/gl_environment.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace pelto::shell {

const std::vector<std::string>& keep_off_gl() {
  static const std::vector<std::string> set_here = [] {
    std::vector<std::string> nodes;
    if (GDir* dir = g_dir_open("/dev/dri", 0, nullptr)) {
      while (const gchar* name = g_dir_read_name(dir)) {
        // Sorted so that the pick is stable: of renderD129 and renderD128, renderD128 comes first.
        if (g_str_has_prefix(name, "renderD")) nodes.emplace_back(name);
      }
      g_dir_close(dir);
    }
    std::sort(nodes.begin(), nodes.end());
    // Any value spares WebKit its EGL lookup of the node.
    const std::string render_node = nodes.empty() ? "/dev/null" : "/dev/dri/" + nodes.front();
    std::vector<std::string> names;
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"GDK_GL", "disable"},
                                      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                      {"WEBKIT_WEB_RENDER_DEVICE_FILE", render_node}}) {
      // A switch the user already set is left alone and is not listed, so it still reaches the
      // default browser.
      if (g_getenv(name) != nullptr) continue;
      g_setenv(name, value.c_str(), TRUE);
      names.emplace_back(name);
    }
    return names;
  }();
  return set_here;
}

}  // namespace pelto::shell
