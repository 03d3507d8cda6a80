#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "backends/corvane.h"
#include "base/paths.h"
#include "services/configuration_service.h"
#include "services/settings.h"
#include "sync/fifo_lock.h"

namespace pelto::context {

using backends::corvane::CorvaneClient;

// Where the window and its page commands find the configuration and the settings.
struct AgentSources {
  Paths paths;
  std::function<PeltoSettings()> settings;

  // The agent's own: settings built afresh from the paths at every use.
  static AgentSources of(Paths paths);

  services::ConfigurationService configuration() const { return services::ConfigurationService(paths); }
};

// The backend client of the page's "get_organization", shared by the page commands.
struct PeltoContext {
  explicit PeltoContext(std::optional<CorvaneClient> initial = std::nullopt) : client(std::move(initial)) {}

  // Served first come, first served; "get_organization" holds it across its backend call.
  sync::FifoLocked<std::optional<CorvaneClient>> client;
};

// A click position on the tray icon in physical pixels.
struct ClickPosition {
  double x = 0;
  double y = 0;
};

// The last tray click that showed the popup; 0, 0 before the first.
class SystrayIconPosition {
 public:
  ClickPosition get() const {
    std::lock_guard guard(mutex_);
    return position_;
  }
  void set(ClickPosition position) {
    std::lock_guard guard(mutex_);
    position_ = position;
  }

 private:
  mutable std::mutex mutex_;
  ClickPosition position_;
};

// The client as start-up makes it: read the configuration, build the settings, connect, authenticate.
// None when the configuration cannot be read or no connection is made; without a token when the key is refused.
std::optional<CorvaneClient> connect_configured_client(const AgentSources& sources);

}  // namespace pelto::context
