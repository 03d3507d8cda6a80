/*
 * Registers the executable as a macOS launch agent that runs at login. launch_agent_plist writes
 * the property-list text, registrable_executable checks that the path is absolute, exists and is
 * UTF-8, and register_launch_agent makes the LaunchAgents folder when it is missing before writing
 * the file. setup_autostart logs the attempt through log_autostart_attempt and drops the outcome;
 * current_executable_path reads the /proc/self/exe link.
 */
#include "services/macos/launch_agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <glib.h>

#include "debug_text.h"
#include "logging.h"
#include "services/file_text.h"

namespace pelto::services::macos {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "pelto";
constexpr mode_t LAUNCH_AGENTS_FOLDER_MODE = 0777;

// Escapes &, < and >, enough for text placed in element content, where quotes need no escape.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string launch_agent_plist(std::string_view label, const std::vector<std::string>& program_arguments) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n";
  out += "  <string>" + xml_text(label) + "</string>\n";
  out += "  <key>ProgramArguments</key>\n  <array>";
  // The argument elements follow one another on a single line, in the order given.
  for (const auto& argument : program_arguments) out += "<string>" + xml_text(argument) + "</string>";
  out +=
      "</array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>";
  return out;
}

Result<fs::path> current_executable_path() {
  std::error_code ec;
  // The /proc/self/exe link points to the running program; a failed read gives the error's
  // message.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

Result<std::string> registrable_executable(const fs::path& executable) {
  std::error_code ec;
  // An error while checking for the path counts as the path not existing.
  if (!executable.is_absolute() || !fs::exists(executable, ec)) return fail("The executable path is not an existing absolute path.");
  std::string text = executable.string();
  // The registrations are UTF-8 files; a path that is not cannot be named in them.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == 0) {
    return fail("The executable path is not UTF-8.");
  }
  return text;
}

bool log_autostart_attempt(const Result<fs::path>& executable) {
  if (!executable) {
    log::error(TARGET, "Failed to get current executable path: {}", executable.error());
    return false;
  }
  // Taken as text: an apostrophe stands as it is, unlike in the debug form of a path.
  log::info(TARGET, "Installing auto start for app {}", quote_text(executable->string()));
  return true;
}

Result<void> register_launch_agent(const Paths& paths, const fs::path& executable) {
  if (paths.home.empty()) return fail(NO_HOME_FOLDER);
  auto text = registrable_executable(executable);
  if (!text) return fail(text.error());
  std::error_code ec;
  const fs::path folder = paths.launch_agents_folder();
  // Only the last folder is made, and its mode is narrowed by the umask; EEXIST is accepted
  // because the folder may appear between the check and mkdir.
  if (!fs::exists(folder, ec) && mkdir(folder.c_str(), LAUNCH_AGENTS_FOLDER_MODE) != 0 && errno != EEXIST) {
    return fail(std::system_category().message(errno));
  }
  // The label is LAUNCH_AGENT_NAME and the executable is the only program argument.
  return write_text_file(paths.launch_agent_file(), launch_agent_plist(LAUNCH_AGENT_NAME, {*text}));
}

void setup_autostart(const Paths& paths, Result<fs::path> executable) {
  if (!log_autostart_attempt(executable)) return;
  // The outcome is dropped: start-up goes on whether or not the registration was written.
  (void)register_launch_agent(paths, *executable);
}

}  // namespace pelto::services::macos
