#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace pelto::services::linux {

// How long a call to the desktop's compositor may take before it counts as failed.
inline constexpr std::chrono::milliseconds COMPOSITOR_CALL_TIMEOUT{500};

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
// A reply of the bus, or a value in it, released with the object.
using BusReply = std::unique_ptr<GVariant, VariantUnref>;

// A connection of its own to the session bus (or, given its address, another message bus), closed with the
// object. Its messages are dispatched on a main context of its own, which the owner iterates on the thread
// that reads through it.
class SessionBus {
 public:
  // An empty address means the session bus of the environment.
  [[nodiscard]] static Result<SessionBus> open(const std::string& address = {});

  SessionBus(SessionBus&& other) noexcept;
  SessionBus& operator=(SessionBus&& other) noexcept;
  ~SessionBus();

  GDBusConnection* connection() const { return connection_; }
  GMainContext* context() const { return context_; }
  std::string unique_name() const;
  // The unique name that owns `name` now, nothing when none does.
  std::optional<std::string> owner_of(const char* name) const;
  // Calls the method and waits for its reply, COMPOSITOR_CALL_TIMEOUT at the most, without starting a service
  // for `name`; takes a floating `parameters`. Fails with the bus's word when no reply of `reply_type` comes
  // (null: of any type).
  [[nodiscard]] Result<BusReply> call(const char* name, const char* path, const char* interface, const char* method,
                                      GVariant* parameters, const GVariantType* reply_type) const;
  // The value of a property, through org.freedesktop.DBus.Properties.Get.
  [[nodiscard]] Result<BusReply> property(const char* name, const char* path, const char* interface,
                                          const char* property) const;
  // Subscribes to a signal, dispatched on the bus's own context; null arguments match any.
  unsigned subscribe(const char* sender, const char* interface, const char* member, const char* path,
                     const char* arg0, GDBusSignalCallback callback, gpointer data) const;
  // Dispatches what has arrived, without waiting.
  void dispatch_pending() const;

 private:
  SessionBus(GDBusConnection* connection, GMainContext* context) : connection_(connection), context_(context) {}
  void release();

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
};

}  // namespace pelto::services::linux
