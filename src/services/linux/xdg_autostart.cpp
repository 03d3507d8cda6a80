/*
 * Builds an XDG autostart desktop entry for the running executable and writes it into the
 * autostart folder. exec_argument quotes and escapes each program argument for the Exec line, and
 * autostart_desktop_entry joins them with spaces before key_file_value applies the key file's
 * escapes to the whole line. register_xdg_autostart checks the home folders, the executable path
 * and its owners, creates the folder and then writes the entry; setup_autostart first checks
 * through log_autostart_attempt and executable_to_register, then drops the outcome.
 */
#include "services/linux/xdg_autostart.h"

#include <glib.h>

#include "base/folders.h"

namespace pelto::services::linux {

namespace fs = std::filesystem;

namespace {

// Any one of these characters makes exec_argument wrap the argument in double quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// Inside the quotes, only these four characters get a backslash in front of them.
constexpr std::string_view ESCAPED_IN_QUOTES = "\"`$\\";
constexpr int ENTRY_MODE = 0666;

// The key file's escapes of a string value.
std::string key_file_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A space is escaped only at the very start, where a key-file reader would drop leading
      // whitespace; " a b" becomes "\sa b".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += value[i];
    }
  }
  return out;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
  // An empty argument is quoted as "" so that it still counts as an argument; "a b" is quoted,
  // "50%" is not and becomes "50%%".
  const bool quoted = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (const char c : argument) {
    if (quoted && ESCAPED_IN_QUOTES.find(c) != std::string_view::npos) out += '\\';
    out += c;
    // The percent sign is doubled whether or not the argument is quoted; "x$%" becomes "x\$%%" in
    // quotes.
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

std::string autostart_desktop_entry(std::string_view name, const std::vector<std::string>& program_arguments) {
  std::string exec;
  for (const auto& argument : program_arguments) {
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(argument);
  }
  return "[Desktop Entry]\nType=Application\nName=" + key_file_value(name) + "\nExec=" + key_file_value(exec) + "\n";
}

Result<void> register_xdg_autostart(const Paths& paths, const fs::path& executable) {
  // One of the two folders is enough to place the autostart folder.
  if (paths.home.empty() && paths.config_home.empty()) return fail(NO_HOME_FOLDER);
  auto text = registrable_executable(executable);
  if (!text) return fail(text.error());
  if (auto owners = check_executable_owners(executable); !owners) return owners;
  if (!create_folders(paths.autostart_folder())) return fail("Cannot create " + paths.autostart_folder().string());
  const std::string content = autostart_desktop_entry(START_AT_LOGIN_NAME, {*text});
  GError* error = nullptr;
  // The consistent flag writes a temporary file and renames it over the entry, so a reader sees
  // either the old entry or the new one whole.
  if (!g_file_set_contents_full(paths.autostart_file().c_str(), content.data(), static_cast<gssize>(content.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, ENTRY_MODE, &error)) {
    // The message is copied before the GError is freed.
    std::string message = error->message;
    g_error_free(error);
    return fail(message);
  }
  return {};
}

void setup_autostart(const Paths& paths, Result<fs::path> executable) {
  // Nothing is registered when the path could not be found or executable_to_register turns it
  // down.
  if (!log_autostart_attempt(executable) || !executable_to_register(*executable)) return;
  // As with the launch agent, start-up goes on whatever the outcome.
  (void)register_xdg_autostart(paths, *executable);
}

}  // namespace pelto::services::linux
