#pragma once

#include <X11/Xlib.h>

#include <memory>

#include "base/result.h"

namespace pelto::services::linux {

// A connection of its own to the X server named by DISPLAY. Protocol errors on it are counted and a
// lost connection is noted, instead of Xlib's default of ending the process; other connections of the
// process keep the handling they had.
class XConnection {
 public:
  [[nodiscard]] static Result<XConnection> open();

  XConnection(XConnection&&) noexcept;
  XConnection& operator=(XConnection&&) noexcept;
  ~XConnection();

  Display* display() const;
  // Protocol errors received so far.
  int error_count() const;
  // The connection to the server broke; every later request fails.
  bool lost() const;

  struct State;

 private:
  explicit XConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelto::services::linux
