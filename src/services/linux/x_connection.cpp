#include "services/linux/x_connection.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/debug_text.h"

// XESetError lives in Xlib's internal header, which defines min and max as macros for its own C code.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace pelto::services::linux {

struct XConnection::State {
  Display* display = nullptr;
  std::atomic<int> errors{0};
  std::atomic<bool> lost{false};
};

namespace {

// Xlib's error hooks get only the display, so each connection's state is found through it.
std::mutex registry_mutex;
std::map<Display*, XConnection::State*> registry;

// Xlib asks every extension's error hook of the display before its global handler; a hook that answers
// True handles the error, so the global handler (by default: exit) is never reached for this display.
int count_error(Display* display, xError*, XExtCodes*, int* return_value) {
  std::lock_guard lock(registry_mutex);
  if (auto it = registry.find(display); it != registry.end()) it->second->errors.fetch_add(1);
  *return_value = 0;
  return True;
}

// Called in place of exit() when the connection breaks; returning leaves the display marked broken.
void note_lost_connection(Display*, void* user_data) {
  static_cast<XConnection::State*>(user_data)->lost.store(true);
}

XIOErrorHandler previous_io_error_handler = nullptr;

// The I/O error handler is global and Xlib's default one exits before the display's exit handler is
// reached, so ours answers for our connections and hands every other display to the one before it.
int on_io_error(Display* display) {
  {
    std::lock_guard lock(registry_mutex);
    if (auto it = registry.find(display); it != registry.end()) {
      it->second->lost.store(true);
      return 0;
    }
  }
  return previous_io_error_handler != nullptr ? previous_io_error_handler(display) : 0;
}

}  // namespace

Result<XConnection> XConnection::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return fail("DISPLAY is not set");
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return fail("Cannot open the X display " + quote_text(name));
  static std::once_flag io_handler_installed;
  std::call_once(io_handler_installed, [] { previous_io_error_handler = XSetIOErrorHandler(on_io_error); });
  XExtCodes* codes = XAddExtension(display);
  if (codes == nullptr) {
    XCloseDisplay(display);
    return fail("Cannot watch the errors of the X display " + quote_text(name));
  }
  auto state = std::make_unique<State>();
  state->display = display;
  {
    std::lock_guard lock(registry_mutex);
    registry[display] = state.get();
  }
  XESetError(display, codes->extension, count_error);
  XSetIOErrorExitHandler(display, note_lost_connection, state.get());
  return XConnection(std::move(state));
}

XConnection::XConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
XConnection::XConnection(XConnection&&) noexcept = default;
XConnection& XConnection::operator=(XConnection&&) noexcept = default;

XConnection::~XConnection() {
  if (!state_) return;
  XCloseDisplay(state_->display);
  std::lock_guard lock(registry_mutex);
  // Another connection may already have been given the same address.
  if (auto it = registry.find(state_->display); it != registry.end() && it->second == state_.get()) {
    registry.erase(it);
  }
}

Display* XConnection::display() const { return state_->display; }
int XConnection::error_count() const { return state_->errors.load(); }
bool XConnection::lost() const { return state_->lost.load(); }

}  // namespace pelto::services::linux
