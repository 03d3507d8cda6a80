#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace pelto::testing {

// Windows of the test's own on an X server, with the EWMH root properties a window manager would set.
class X11Desk {
 public:
  struct WindowShape {
    unsigned width = 100;
    unsigned height = 100;
    std::optional<long> pid = static_cast<long>(getpid());
    bool mapped = true;
    std::string type{};  // an atom name such as "_NET_WM_WINDOW_TYPE_DOCK", none when empty
  };

  explicit X11Desk(const std::string& display);
  ~X11Desk();
  X11Desk(const X11Desk&) = delete;
  X11Desk& operator=(const X11Desk&) = delete;

  unsigned long add_window(const WindowShape& shape);
  void destroy_window(unsigned long window);
  void unmap_window(unsigned long window);
  void resize_window(unsigned long window, unsigned width, unsigned height);
  void set_pid(unsigned long window, long pid);
  // Written to _NET_CLIENT_LIST_STACKING bottom to top, as EWMH has it.
  void set_stacking(const std::vector<unsigned long>& front_to_back);
  // Nothing removes _NET_ACTIVE_WINDOW; 0 sets it to None.
  void set_active(std::optional<unsigned long> window);

 private:
  void sync();
  _XDisplay* display_;
};

}  // namespace pelto::testing
