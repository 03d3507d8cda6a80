/*
 * Gathers facts about the user and the machine on Linux. Names come from the password database,
 * the pretty host name from machine-info, the distribution from os-release, the desktop from
 * environment variables and the architecture from uname. Each reader method fetches the raw text
 * and passes it to a parse_ function that can also be called on its own. Files are read under
 * root_.
 */
#include "services/linux/user_facts_reader.h"

#include <limits.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "services/linux/env_file.h"
#include "base/utf8.h"

namespace pelto::services::linux {
namespace {

// Calls `use` with the current user's database entry, or gives nothing when there is none.
template <class F>
std::optional<std::string> with_own_entry(F use) {
  // sysconf gives -1 when the system sets no limit, and then a 16384-byte buffer is used.
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A nonzero return is a lookup error; a null found means the uid has no entry.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return use(*found);
}

std::optional<std::string> non_empty_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return make_utf8(text);
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& vars, const std::string& name) {
  const auto it = vars.find(name);
  // A missing or empty value counts as absent, so an empty NAME falls back to PLATFORM_NAME.
  if (it == vars.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> parse_full_name(std::string_view gecos) {
  // The full name is the GECOS text before the first comma, or all of it when there is none.
  // Example: "A B,1,," gives "A B". A field that starts with a comma gives nothing.
  return non_empty_utf8(gecos.substr(0, gecos.find(',')));
}

std::optional<std::string> parse_pretty_hostname(const std::map<std::string, std::string>& machine_info) {
  const auto name = lookup(machine_info, "PRETTY_HOSTNAME");
  return name ? non_empty_utf8(*name) : std::nullopt;
}

std::string parse_distribution(const std::map<std::string, std::string>& os_release) {
  // Example: NAME=Foo and VERSION_ID=12 give "Foo 12"; without VERSION_ID the result is just
  // "Foo".
  std::string out = make_utf8(lookup(os_release, "NAME").value_or(PLATFORM_NAME));
  if (const auto version = lookup(os_release, "VERSION_ID")) out += " " + make_utf8(*version);
  return out;
}

std::string parse_desktop_environment(const char* current_desktop, const char* desktop_session) {
  // XDG_CURRENT_DESKTOP comes first and DESKTOP_SESSION second; an empty variable counts as unset,
  // and a value is kept whole.
  for (const char* name : {current_desktop, desktop_session}) {
    if (name != nullptr && *name != '\0') return make_utf8(name);
  }
  return UNKNOWN_DESKTOP;
}

std::string parse_architecture(std::string_view machine) {
  // Maps uname's machine field to one notation for each family. Example: i686 gives i386 and amd64
  // gives x86_64; anything else gets the "Unknown: " prefix.
  static const std::pair<std::string_view, std::string_view> KNOWN[] = {
      {"x86_64", "x86_64"},   {"amd64", "x86_64"},       {"aarch64", "arm64"},     {"arm64", "arm64"},
      {"i386", "i386"},       {"i486", "i386"},          {"i586", "i386"},         {"i686", "i386"},
      {"armv6l", "arm"},      {"armv7l", "arm"},         {"armv8l", "arm"},        {"arm", "arm"},
      {"ppc", "powerpc"},     {"ppc64", "powerpc64"},    {"ppc64le", "powerpc64"}, {"riscv64", "riscv64"},
      {"s390x", "s390x"},     {"mips", "mips"},          {"mips64", "mips64"},     {"loongarch64", "loongarch64"},
      {"sparc64", "sparc64"},
  };
  for (const auto& [name, notation] : KNOWN) {
    if (machine == name) return std::string(notation);
  }
  return "Unknown: " + make_utf8(machine);
}

std::optional<std::string> LinuxUserFactsReader::full_name() const {
  // A null GECOS field is read as empty, which gives nothing.
  return with_own_entry([](const passwd& e) { return parse_full_name(e.pw_gecos ? e.pw_gecos : ""); });
}

std::optional<std::string> LinuxUserFactsReader::user_name() const {
  return with_own_entry([](const passwd& e) { return non_empty_utf8(e.pw_name ? e.pw_name : ""); });
}

std::optional<std::string> LinuxUserFactsReader::device_name() const {
  const auto machine_info = read_env_file(root_ / "etc" / "machine-info");
  return machine_info ? parse_pretty_hostname(*machine_info) : std::nullopt;
}

std::optional<std::string> LinuxUserFactsReader::host_name() const {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps a NUL at the end even if gethostname truncates the
  // name without terminating it.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  // A host name that is not UTF-8 counts as unreadable: every reader of it expects text.
  if (!is_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::string LinuxUserFactsReader::platform() const { return PLATFORM_NAME; }

std::optional<std::string> LinuxUserFactsReader::distribution() const {
  // The etc file comes first and usr/lib is the fallback. The first file that can be read wins,
  // even if it has no NAME.
  for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
    if (const auto os_release = read_env_file(root_ / file)) return parse_distribution(*os_release);
  }
  return std::nullopt;
}

std::string LinuxUserFactsReader::desktop_environment() const {
  return parse_desktop_environment(std::getenv("XDG_CURRENT_DESKTOP"), std::getenv("DESKTOP_SESSION"));
}

std::optional<std::string> LinuxUserFactsReader::architecture() const {
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  return parse_architecture(names.machine);
}

}  // namespace pelto::services::linux
