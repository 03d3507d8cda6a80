#pragma once

#include <cstdint>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace pelto::testing {

// The desktop's settings portal (org.freedesktop.portal.Desktop, org.freedesktop.portal.Settings) on a
// connection of its own, answering the appearance's "color-scheme": with ReadOne as portals from version 2
// have it, or with Read alone, whose answer is boxed twice, as older ones. Its calls are served by the main
// context of the thread that made it.
class StandInPortal {
 public:
  enum class Version { ReadOne, ReadOnly };

  StandInPortal(const std::string& bus_address, std::uint32_t color_scheme, Version version = Version::ReadOne);
  ~StandInPortal();
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;

  // Changes the setting and tells with SettingChanged, as the portal does.
  void set_color_scheme(std::uint32_t value);

  class Methods;

 private:
  GDBusConnection* connection_ = nullptr;
  std::uint32_t color_scheme_;
  Version version_;
};

}  // namespace pelto::testing
