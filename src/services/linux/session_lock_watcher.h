#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/linux/session_bus.h"
#include "services/platform.h"

namespace pelto::services::linux {

inline constexpr const char* LOGIN1_NAME = "org.freedesktop.login1";
inline constexpr const char* LOGIN1_MANAGER_PATH = "/org/freedesktop/login1";
inline constexpr const char* LOGIN1_MANAGER_INTERFACE = "org.freedesktop.login1.Manager";
inline constexpr const char* LOGIN1_SESSION_INTERFACE = "org.freedesktop.login1.Session";
inline constexpr const char* LOGIN1_USER_INTERFACE = "org.freedesktop.login1.User";
inline constexpr const char* FREEDESKTOP_SCREEN_SAVER = "org.freedesktop.ScreenSaver";
inline constexpr const char* GNOME_SCREEN_SAVER = "org.gnome.ScreenSaver";

// What the desktop has said of the session, each source on its own; a source that is not on its bus, or
// has not answered, says nothing.
struct SessionWord {
  std::optional<bool> logind_locked;  // LockedHint, or the last Lock or Unlock
  std::optional<bool> logind_active;
  std::optional<bool> freedesktop_screen_saver_active;
  std::optional<bool> gnome_screen_saver_active;

  // Locked or inactive by the word of any of them.
  bool away() const;
};

// Follows the agent's own logind session on the system bus (its LockedHint and Active properties, its Lock
// and Unlock signals) and the screen savers on the session bus (org.freedesktop.ScreenSaver and
// org.gnome.ScreenSaver: GetActive and ActiveChanged). Signals count only from the connection that owns the
// source's name. The buses' messages are taken in when away() is called, on the thread that calls it.
class SessionLockWatcher final : public SessionPresenceReader {
 public:
  // Empty addresses: the buses of the environment. A bus that cannot be reached has no source.
  static std::unique_ptr<SessionLockWatcher> start(const std::string& system_bus_address = {},
                                                   const std::string& session_bus_address = {});
  ~SessionLockWatcher() override;
  SessionLockWatcher(const SessionLockWatcher&) = delete;
  SessionLockWatcher& operator=(const SessionLockWatcher&) = delete;

  bool away() override;
  const SessionWord& word() const { return word_; }

  struct Callbacks;

 private:
  SessionLockWatcher(std::optional<SessionBus> system_bus, std::optional<SessionBus> session_bus);

  void follow_logind();
  void read_logind_session();
  void follow_screen_savers();
  void read_screen_saver(const char* name);
  std::string& screen_saver_owner(std::string_view name);
  std::optional<bool>& screen_saver_word(std::string_view name);

  std::optional<SessionBus> system_bus_;
  std::optional<SessionBus> session_bus_;
  std::vector<unsigned> system_subscriptions_;
  std::vector<unsigned> session_subscriptions_;
  std::string logind_owner_;
  std::string session_path_;
  std::string freedesktop_owner_;
  std::string gnome_owner_;
  SessionWord word_;
  bool away_ = false;
};

}  // namespace pelto::services::linux
