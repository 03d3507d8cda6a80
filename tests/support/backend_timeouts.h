#pragma once

#include "backends/corvane.h"

namespace pelto::testing {

// Backend timeouts of the test's choosing until restore() or the end of the object. A call takes its
// deadline when it starts, so a test can shorten it for one held call and restore it for those after.
class ScopedBackendTimeouts {
 public:
  explicit ScopedBackendTimeouts(const backends::corvane::BackendTimeouts& chosen)
      : saved_(backends::corvane::backend_timeouts()) {
    backends::corvane::set_backend_timeouts(chosen);
  }
  ~ScopedBackendTimeouts() { restore(); }
  void restore() const { backends::corvane::set_backend_timeouts(saved_); }
  ScopedBackendTimeouts(const ScopedBackendTimeouts&) = delete;
  ScopedBackendTimeouts& operator=(const ScopedBackendTimeouts&) = delete;

 private:
  backends::corvane::BackendTimeouts saved_;
};

}  // namespace pelto::testing
