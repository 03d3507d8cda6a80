#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace pelto::testing {

// A main context that a thread of its own iterates, so that the stand-ins made on it answer while the test
// waits or sleeps.
class ServingThread {
 public:
  ServingThread();
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Runs `work` on the thread and waits for it: what it sets up there is served there.
  void run(const std::function<void()>& work) const;
  // A connection to the bus whose calls and signals this thread serves.
  GDBusConnection* connect(const std::string& bus_address) const;

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// logind (org.freedesktop.login1) on a bus of the test's, standing for the system bus: its manager gives one
// session to every process (GetSessionByPID), whose LockedHint and Active the test sets. Each change is told
// with PropertiesChanged, as logind does, and lock() and unlock() send the session's Lock and Unlock.
class StandInLogind {
 public:
  static constexpr const char* SESSION_PATH = "/org/freedesktop/login1/session/_31";

  explicit StandInLogind(const std::string& bus_address, bool locked = false, bool active = true);
  ~StandInLogind();
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  void set_locked(bool locked);
  void set_active(bool active);
  void lock();
  void unlock();

  class Methods;

 private:
  void emit(const char* member, void* parameters);
  void properties_changed(const char* property, bool value);

  ServingThread serving_;
  GDBusConnection* connection_ = nullptr;
  std::atomic<bool> locked_;
  std::atomic<bool> active_;
};

// A screen saver on the session bus under `name` (org.freedesktop.ScreenSaver or org.gnome.ScreenSaver), at
// its usual path: GetActive, and ActiveChanged whenever the test changes it.
class StandInScreenSaver {
 public:
  StandInScreenSaver(const std::string& bus_address, std::string name, bool active = false);
  ~StandInScreenSaver();
  StandInScreenSaver(const StandInScreenSaver&) = delete;
  StandInScreenSaver& operator=(const StandInScreenSaver&) = delete;

  void set_active(bool active);
  // ActiveChanged as the screen saver sends it, from another connection that does not own the name.
  static void send_from_stranger(const std::string& bus_address, const std::string& name, bool active);

  class Methods;

 private:
  ServingThread serving_;
  GDBusConnection* connection_ = nullptr;
  std::string name_;
  std::string path_;
  std::atomic<bool> active_;
};

}  // namespace pelto::testing
