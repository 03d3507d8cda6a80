#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace pelto::testing {

// A client of the X server in a process of its own (the program x11-desk-peer), so that the server knows
// another process than the test's as the creator of its windows. Ends with the object, which destroys
// its windows.
class X11Peer {
 public:
  // `launcher` is a command that the peer runs under, such as {"unshare", "--pid", "--fork"}.
  explicit X11Peer(const std::string& display, const std::vector<std::string>& launcher = {});
  ~X11Peer();
  X11Peer(const X11Peer&) = delete;
  X11Peer& operator=(const X11Peer&) = delete;

  // The peer's process id as the test and the X server see it.
  pid_t pid() const { return pid_; }
  // Its process id as it sees it itself, which an application writes to _NET_WM_PID.
  long own_pid() const { return own_pid_; }
  static const char* program_name() { return "x11-desk-peer"; }

  // Unmapped; parent 0 is the root.
  unsigned long create_window(unsigned long parent, unsigned width, unsigned height);

 private:
  std::string read_line();

  pid_t launched_ = -1;
  pid_t pid_ = -1;
  long own_pid_ = 0;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string buffered_;
};

// Windows on an X server with the root properties a window manager would set. The desk's own connection
// creates a window unless a peer is named as its creator, and arranges every window (properties, stacking,
// mapping, focus) as a window manager would.
class X11Desk {
 public:
  // For WindowShape::pid: the _NET_WM_PID that the creating process states for itself.
  static constexpr long CREATORS_PID = -1;

  struct WindowShape {
    unsigned width = 100;
    unsigned height = 100;
    // _NET_WM_PID; none when the application sets none.
    std::optional<long> pid = CREATORS_PID;
    bool mapped = true;
    std::string type{};  // an atom name such as "_NET_WM_WINDOW_TYPE_DOCK", none when empty
    X11Peer* creator = nullptr;
    unsigned long parent = 0;  // the root when 0
    bool managed = false;      // WM_STATE, as a window manager marks the windows it manages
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
  // For focus(): the focus follows the pointer, as when no window holds it.
  static constexpr unsigned long POINTER_ROOT = 1;
  // The input focus; the window must be mapped.
  void focus(unsigned long window);

 private:
  void sync();
  _XDisplay* display_;
  std::vector<unsigned long> peer_windows_;
};

}  // namespace pelto::testing
