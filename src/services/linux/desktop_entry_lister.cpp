#include "services/linux/desktop_entry_lister.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include <gio/gdesktopappinfo.h>

#include "services/file_text.h"
#include "services/linux/text_file.h"
#include "services/utf8.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};

// The .desktop files below an applications folder with their desktop ids ("kde/foo.desktop" is
// "kde-foo.desktop"), sorted by path; nullopt when the folder cannot be read.
std::optional<std::vector<std::pair<std::string, fs::path>>> desktop_files(const fs::path& folder) {
  std::error_code ec;
  // Skipping unreadable folders would also hide that the top one cannot be read; ask it alone first.
  if (fs::directory_iterator probe(folder, ec); ec) return std::nullopt;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& file = it->path();
    if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
    auto id = file.lexically_relative(folder).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    files.emplace_back(std::move(id), file);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return files;
}

// The program of the entry's Exec line, unquoted as GIO itself reads it when it starts the entry
// (its own executable text keeps the quotes).
std::optional<std::string> executable_of(GDesktopAppInfo* info) {
  const char* command_line = g_app_info_get_commandline(G_APP_INFO(info));
  if (command_line == nullptr) return std::nullopt;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(command_line, nullptr, &argv, nullptr)) return std::nullopt;
  std::optional<std::string> program;
  if (argv[0] != nullptr && argv[0][0] != '\0') program = argv[0];
  g_strfreev(argv);
  return program;
}

std::optional<InstalledApplicationInfo> read_entry(const fs::path& file) {
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!info || g_desktop_app_info_get_is_hidden(info.get())) return std::nullopt;
  InstalledApplicationInfo app;
  app.name = file.stem().native();
  if (!is_utf8(app.name)) return std::nullopt;
  if (auto executable = executable_of(info.get())) {
    std::unique_ptr<gchar, GFree> resolved(g_find_program_in_path(executable->c_str()));
    if (resolved) {
      if (!is_utf8(resolved.get())) return std::nullopt;
      app.path = resolved.get();
    }
  }
  return app;
}

}  // namespace

Result<std::vector<InstalledApplicationInfo>> list_desktop_entries(const std::vector<fs::path>& data_folders) {
  std::vector<InstalledApplicationInfo> apps;
  std::set<std::string> seen_ids;
  bool any_folder_read = false;
  for (const auto& data_folder : data_folders) {
    auto files = desktop_files(data_folder / "applications");
    if (!files) continue;
    any_folder_read = true;
    for (auto& [id, file] : *files) {
      // An entry that does not load still shadows the same id in later folders.
      if (!seen_ids.insert(id).second) continue;
      if (auto app = read_entry(file)) apps.push_back(std::move(*app));
    }
  }
  if (!any_folder_read) return fail("No application folder can be read");
  return apps;
}

std::vector<fs::path> xdg_data_folders() {
  // Read afresh each time: GLib keeps the first values it saw for the whole process.
  std::vector<fs::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && fs::path(data_home).is_absolute()) {
    folders.emplace_back(data_home);
  } else {
    const char* home = std::getenv("HOME");
    folders.push_back(fs::path(home != nullptr && home[0] != '\0' ? home : g_get_home_dir()) / ".local/share");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = data_dirs != nullptr && data_dirs[0] != '\0' ? data_dirs : "/usr/local/share:/usr/share";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path dir(dirs.substr(0, colon));
    if (dir.is_absolute()) folders.push_back(dir);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return folders;
}

DesktopEntryLister::DesktopEntryLister() : DesktopEntryLister(xdg_data_folders()) {}

DesktopEntryLister::DesktopEntryLister(std::vector<fs::path> data_folders) : data_folders_(std::move(data_folders)) {}

Result<std::vector<InstalledApplicationInfo>> DesktopEntryLister::list_applications() {
  return list_desktop_entries(data_folders_);
}

}  // namespace pelto::services::linux
