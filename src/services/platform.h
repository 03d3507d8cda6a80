#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/result.h"

// The platform's side of the agent: the interfaces its readers implement, and the factories and steps that
// the folder of the platform built for (services/linux/) defines.
namespace pelto::services {

// Facts about the current user and the host; a fact is absent when it cannot be read.
class UserFactsReader {
 public:
  virtual ~UserFactsReader() = default;
  virtual std::optional<std::string> full_name() const = 0;
  virtual std::optional<std::string> user_name() const = 0;
  virtual std::optional<std::string> device_name() const = 0;
  virtual std::optional<std::string> host_name() const = 0;
  virtual std::string platform() const = 0;
  virtual std::optional<std::string> distribution() const = 0;
  virtual std::string desktop_environment() const = 0;
  // The processor architecture in the reader's notation ("x86_64", "arm64", "Unknown: <machine>").
  virtual std::optional<std::string> architecture() const = 0;
};

// The machine's hardware platform identifier, as a UUID text.
class PlatformIdentifierReader {
 public:
  virtual ~PlatformIdentifierReader() = default;
  [[nodiscard]] virtual Result<std::string> platform_uuid() const = 0;
};

// The accounts of the machine in the text form of `dscl . -list /Users GeneratedUID`, and the name of the
// account the process acts as (what `whoami` prints, without its line feed).
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  [[nodiscard]] virtual Result<std::string> list_generated_uids() const = 0;
  [[nodiscard]] virtual Result<std::string> effective_user_name() const = 0;
};

// Inventory readers: what the installed-applications and workstation-configuration services read.
// A reader logs at Error what it could not read and gives what it could (zero, absent or left out);
// only the applications lister reports its failure to the caller instead, without a log line.
// A reader object belongs to one thread.

// One installed application as the lister gives it.
struct InstalledApplicationInfo {
  std::string name;
  std::optional<std::string> path;  // the executable; absent when the application names none

  bool operator==(const InstalledApplicationInfo&) const = default;
};

// Lists the installed applications, each once, in no particular order; names and paths are UTF-8.
class InstalledApplicationsLister {
 public:
  virtual ~InstalledApplicationsLister() = default;
  [[nodiscard]] virtual Result<std::vector<InstalledApplicationInfo>> list_applications() = 0;
};

// One logical processor.
struct ProcessorInfo {
  std::string vendor;
  std::string brand;

  bool operator==(const ProcessorInfo&) const = default;
};

// Facts about the running system, as of the last refresh.
struct SystemFacts {
  std::uint64_t uptime = 0;  // seconds since boot
  std::optional<std::string> os_version;
  std::optional<std::string> host_name;
  std::uint64_t total_memory = 0;  // bytes
  std::uint64_t used_memory = 0;   // bytes
  double load_average = 0;         // one-minute figure
  std::vector<ProcessorInfo> processors;
  float cpu_usage = 0;  // percent over all processors, since the previous refresh of the same reader
  std::optional<std::string> cpu_arch;
};

// Reads the system facts; keeps what it needs to measure between two refreshes.
class SystemFactsReader {
 public:
  virtual ~SystemFactsReader() = default;
  virtual SystemFacts refresh() = 0;
};

// One battery. Health and charge are ratios of 0 to 1; the other figures are in their final units.
struct BatteryReading {
  float state_of_health = 0;     // full energy / design full energy
  float state_of_charge = 0;     // current energy / full energy
  float energy = 0;              // joules
  float energy_full = 0;         // joules
  float energy_full_design = 0;  // joules
  float energy_rate = 0;         // watts, charging or discharging
  std::string state = "unknown";  // "unknown", "charging", "discharging", "empty" or "full"
  float voltage = 0;              // volts
  std::optional<float> temperature;  // kelvin
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::string technology = "unknown";
  std::optional<std::uint32_t> cycle_count;
  std::optional<float> time_to_full;   // seconds
  std::optional<float> time_to_empty;  // seconds

  bool operator==(const BatteryReading&) const = default;
};

// Lists the workstation's batteries; an empty list when there are none or they cannot be read.
class BatteryReader {
 public:
  virtual ~BatteryReader() = default;
  virtual std::vector<BatteryReading> read_batteries() = 0;
};

// The current mode of a display.
struct DisplayMode {
  double pixel_width = 0;   // pixels across the display as it is shown (rotation applied)
  double refresh_rate = 0;  // hertz; 0 when the mode gives none

  bool operator==(const DisplayMode&) const = default;
};

// One active display; bounds in points in the global display space.
struct DisplayReading {
  std::uint32_t id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  float rotation = 0;  // degrees
  std::optional<DisplayMode> mode;
  bool is_primary = false;

  bool operator==(const DisplayReading&) const = default;
};

// Lists the active displays; an empty list when they cannot be listed.
class DisplayReader {
 public:
  virtual ~DisplayReader() = default;
  virtual std::vector<DisplayReading> list_displays() = 0;
};

// The hardware profile of the machine.
struct ComputerSystem {
  std::string manufacturer;
  std::string hardware_model;
  std::string machine_serial;

  bool operator==(const ComputerSystem&) const = default;
};

// Reads the hardware profile; absent when it cannot be read.
class HardwareProfileReader {
 public:
  virtual ~HardwareProfileReader() = default;
  virtual std::optional<ComputerSystem> read_hardware_profile() = 0;
};

// The window that decides which application is in front, as the window server reports it.
struct FrontWindow {
  std::string app_name;            // empty when the process gives no name
  std::filesystem::path app_path;  // empty when it cannot be read
  std::uint64_t window_number = 0;
  std::int64_t process_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads the frontmost application's window. Not thread-safe: one reader per thread.
class FrontWindowReader {
 public:
  virtual ~FrontWindowReader() = default;
  // Nothing when there is no display, no frontmost application, or no window of it that counts.
  virtual std::optional<FrontWindow> front_window() = 0;
  // After front_window() gave nothing: true when it found that no application is in front, which ends the
  // open session, rather than no front window that it could read, which leaves it running.
  virtual bool found_nothing_in_front() const { return false; }
};

// Whether the user has left the session: its screen locked, or another session active on the seat.
// Not thread-safe: one reader per thread.
class SessionPresenceReader {
 public:
  virtual ~SessionPresenceReader() = default;
  // Takes in what the desktop has said since the last call; false where it says nothing.
  virtual bool away() = 0;
};

// The platform's readers of the machine's own files.
std::shared_ptr<const UserFactsReader> make_user_facts_reader();
std::shared_ptr<const PlatformIdentifierReader> make_platform_identifier_reader();
std::shared_ptr<const UserDirectory> make_user_directory();
std::unique_ptr<InstalledApplicationsLister> make_installed_applications_lister();
std::unique_ptr<SystemFactsReader> make_system_facts_reader();
std::unique_ptr<BatteryReader> make_battery_reader();
std::unique_ptr<DisplayReader> make_display_reader();
std::unique_ptr<HardwareProfileReader> make_hardware_profile_reader();

// The front-window reader that serves this session.
struct FrontWindowSource {
  std::unique_ptr<FrontWindowReader> reader;
  // A source of the Wayland compositor serves, so windows of Wayland-native applications are seen.
  bool wayland = false;
  // Where none serves, the log says already why.
  bool explained = false;
};

// Picks the reader of this platform's session; on Linux, the compositor's own source in a Wayland
// session that has one, else the X server's.
FrontWindowSource make_front_window_reader();

// Watches the desktop's own word on whether the session is locked or inactive; on Linux, logind and the
// screen savers on the session bus.
std::unique_ptr<SessionPresenceReader> make_session_presence_reader();

// A rectangle of the screen in physical pixels: its top-left corner and its size.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where the compositor places a window itself whatever position the window asks for, the popup is placed
// through it. Belongs to the thread of the default main context, whose loop it uses.
class CompositorPlacement {
 public:
  virtual ~CompositorPlacement() = default;
  // The part of the focused output that its bars leave free; none when the compositor does not answer.
  virtual std::optional<ScreenArea> work_area() const = 0;
  // Moves the X11 window's top-left corner there, again a little later while the compositor does not
  // manage the window yet (just shown).
  virtual void move(unsigned long window, std::int32_t x, std::int32_t y) = 0;
};

// The session's compositor placement, made at the first call and kept for the process; none where the
// window's own position holds. On Linux, Sway's (from SWAYSOCK), which puts a floating window in the middle
// of its output, and again at each of its resizes.
CompositorPlacement* compositor_placement();

// Start-up steps; each logs what fails and never fails.

// Registers the running executable to start at the user's next login: on Linux, the desktop session's
// autostart entry (a launch agent is for macOS alone).
void setup_autostart(const Paths& paths);

// Puts in place what the session's front-window source needs, before the collection starts: on Linux, in a
// GNOME Shell Wayland session, the agent's GNOME Shell extension, so that a Shell that sees it already runs it.
void prepare_front_window_source(const Paths& paths);

}  // namespace pelto::services
