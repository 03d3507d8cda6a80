#pragma once

#include <string>
#include <vector>

struct _XDisplay;

namespace pelto::testing {

// A desktop panel along one edge of the screen, as a taskbar maps it: a dock window that reserves its strip
// with _NET_WM_STRUT_PARTIAL, so that the window manager leaves it out of the work area. Gone with the object.
class Panel {
 public:
  enum class Edge { Top, Bottom, Left, Right };

  // Waits until the window manager's _NET_WORKAREA leaves the strip out.
  Panel(const std::string& display, Edge edge, unsigned thickness);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

 private:
  bool work_area_changes_from(const std::vector<long>& old);

  _XDisplay* display_;
  unsigned long window_ = 0;
};

}  // namespace pelto::testing
