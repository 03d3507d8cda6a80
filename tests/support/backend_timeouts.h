#pragma once

#include "backends/corvane.h"

namespace pelto::testing {

// Backend timeouts of the test's choosing for the life of the object; those before come back afterwards.
class ScopedBackendTimeouts {
 public:
  explicit ScopedBackendTimeouts(const backends::corvane::BackendTimeouts& chosen)
      : saved_(backends::corvane::backend_timeouts()) {
    backends::corvane::set_backend_timeouts(chosen);
  }
  ~ScopedBackendTimeouts() { backends::corvane::set_backend_timeouts(saved_); }
  ScopedBackendTimeouts(const ScopedBackendTimeouts&) = delete;
  ScopedBackendTimeouts& operator=(const ScopedBackendTimeouts&) = delete;

 private:
  backends::corvane::BackendTimeouts saved_;
};

}  // namespace pelto::testing
