#include "shell/display_loss.h"

#include <gdk/gdkx.h>

#include <utility>

namespace pelto::shell {
namespace {

Display* shell_display = nullptr;
std::function<void()> on_lost;

// Xlib asks this for every display of the process. Returning hands the display to its own exit handler:
// Xlib's exits with status 1, the agent's other connections note the loss and go on.
int on_io_error(Display* display) {
  if (display == shell_display && on_lost) on_lost();
  return 0;
}

}  // namespace

void on_display_lost(std::function<void()> lost) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  shell_display = gdk_x11_display_get_xdisplay(display);
  on_lost = std::move(lost);
  XSetIOErrorHandler(on_io_error);
}

}  // namespace pelto::shell
