#pragma once

#include <string>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace pelto::testing {

// A connection of the test's own to the bus, as another program on the desktop has it.
GDBusConnection* connect_to_bus(const std::string& bus_address);
// Takes a well-known name for the connection, once its objects are exported.
void request_name(GDBusConnection* connection, const char* name);

// A small org.kde.StatusNotifierWatcher on a connection of its own, as a tray host would run it. Its calls
// are served by the main context of the thread that made it, so the test iterates that context while it waits.
class StandInWatcher {
 public:
  explicit StandInWatcher(const std::string& bus_address);
  ~StandInWatcher();
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  // (service named in the call, unique name of the caller)
  std::vector<std::pair<std::string, std::string>> registrations;
  GDBusConnection* connection() const { return connection_; }

  // Calls a method of the item that registered last and iterates the main context until it answers; the
  // answer, or null on an error or after 20 s. Takes the floating parameters.
  GVariant* call_item(const char* path, const char* interface, const char* method, GVariant* parameters);
  // Calls a method of org.kde.StatusNotifierItem on an item (the last registered one unless named), as the tray
  // host sends a click, without waiting for the answer. Takes the floating parameters.
  void tell_item(const char* method, GVariant* parameters, const std::string& item = {});
  // A property of the last registered item, unboxed; null when it cannot be had.
  GVariant* item_property(const char* name);

  class Methods;

 private:
  GDBusConnection* connection_ = nullptr;
};

}  // namespace pelto::testing
