/*
 * Builds a launch-agent property list and writes it for the executable. register_launch_agent
 * checks the home folder, the path text and the executable's owners, creates the folder, then
 * writes the file with START_AT_LOGIN_NAME as the label. setup_autostart returns early when
 * log_autostart_attempt or executable_to_register says no, and drops the outcome.
 */
#include "services/macos_formats/launch_agent.h"

#include "base/file_io.h"
#include "base/folders.h"

namespace pelto::services::macos {

namespace fs = std::filesystem;

namespace {

// Escapes &, < and >, enough for text placed in element content.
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

Result<void> register_launch_agent(const Paths& paths, const fs::path& executable) {
  if (paths.home.empty()) return fail(NO_HOME_FOLDER);
  auto text = registrable_executable(executable);
  if (!text) return fail(text.error());
  // A refusal from check_executable_owners is returned as it is, and no folder or file is made.
  if (auto owners = check_executable_owners(executable); !owners) return owners;
  const fs::path folder = paths.launch_agents_folder();
  // The folder check happens after the owner check, so a refused executable leaves no folder
  // behind.
  if (auto created = create_folder(folder); !created) return created;
  return write_text_file(paths.launch_agent_file(), launch_agent_plist(START_AT_LOGIN_NAME, {*text}));
}

void setup_autostart(const Paths& paths, Result<fs::path> executable) {
  if (!log_autostart_attempt(executable) || !executable_to_register(*executable)) return;
  // The outcome is dropped: start-up goes on whether or not the registration was written.
  (void)register_launch_agent(paths, *executable);
}

}  // namespace pelto::services::macos
