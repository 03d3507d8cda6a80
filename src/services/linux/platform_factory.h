#pragma once

#include "services/platform.h"

namespace pelto::services::linux {

// The front-window reader of the session, picked from its environment: the i3-compatible IPC where
// SWAYSOCK names a socket that answers; in a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE
// "wayland") KWin's scripting where KWin is on the session bus, the agent's GNOME Shell extension where
// GNOME Shell is; else the X server's reader, which sees X11 and XWayland windows only.
FrontWindowSource choose_front_window_source();

}  // namespace pelto::services::linux
