#pragma once

#include <string>
#include <vector>

namespace pelto::shell {

// The web views draw without hardware acceleration, yet GTK (GLX, when it opens the display) and WebKit (EGL,
// for a render node and buffer formats to hand the web process) would load Mesa into this process all the
// same: its software renderer, LLVM and a thread per core, tens of megabytes for nothing. This sets the
// environment switches that keep them off GL, where the user has not set them, and gives their names. The
// render node WebKit passes on is the machine's first one. Call it before the process starts its first
// thread: the application's build() calls it too, and the default browser is started without them.
const std::vector<std::string>& keep_off_gl();

}  // namespace pelto::shell
