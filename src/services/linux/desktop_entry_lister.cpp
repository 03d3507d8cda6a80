#include "services/linux/desktop_entry_lister.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include <gio/gdesktopappinfo.h>

#include "base/file_io.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;

constexpr const char* SYSTEM_FLATPAK_INSTALLATION = "/var/lib/flatpak";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};

using DesktopFiles = std::vector<std::pair<std::string, fs::path>>;

// Adds the .desktop files below the folder, with their desktop ids ("kde/foo.desktop" is
// "kde-foo.desktop"); follows linked folders, each folder once, so that a link loop ends.
void add_desktop_files(const fs::path& folder, const std::string& id_prefix, std::set<std::pair<dev_t, ino_t>>& walked,
                       DesktopFiles& files) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& file = it->path();
    const auto status = it->status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      struct stat info {};
      if (stat(file.c_str(), &info) == 0 && walked.emplace(info.st_dev, info.st_ino).second) {
        add_desktop_files(file, id_prefix + file.filename().string() + "-", walked, files);
      }
    } else if (fs::is_regular_file(status) && file.extension() == ".desktop") {
      files.emplace_back(id_prefix + file.filename().string(), file);
    }
  }
}

// The .desktop files below an applications folder with their desktop ids, sorted by path; nullopt when
// the folder cannot be read.
std::optional<DesktopFiles> desktop_files(const fs::path& folder) {
  std::error_code ec;
  // Skipping unreadable folders would also hide that the top one cannot be read; ask it alone first.
  if (fs::directory_iterator probe(folder, ec); ec) return std::nullopt;
  std::set<std::pair<dev_t, ino_t>> walked;
  if (struct stat info {}; stat(folder.c_str(), &info) == 0) walked.emplace(info.st_dev, info.st_ino);
  DesktopFiles files;
  add_desktop_files(folder, "", walked, files);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return files;
}

// The words of the entry's Exec line, unquoted as GIO itself reads them when it starts the entry
// (its own executable text keeps the quotes).
std::optional<std::vector<std::string>> command_words(GDesktopAppInfo* info) {
  const char* command_line = g_app_info_get_commandline(G_APP_INFO(info));
  if (command_line == nullptr) return std::nullopt;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(command_line, nullptr, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> words;
  for (gchar** word = argv; *word != nullptr; ++word) words.emplace_back(*word);
  g_strfreev(argv);
  return words;
}

std::string_view base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Options of `env` that take a value, and those of `flatpak run` that may take it as the next word.
constexpr std::string_view ENV_SHORT_OPTIONS_WITH_VALUE = "uCSa";
const std::set<std::string, std::less<>> ENV_LONG_OPTIONS_WITH_VALUE = {"unset", "chdir", "split-string", "argv0"};
const std::set<std::string, std::less<>> FLATPAK_RUN_OPTIONS_WITH_VALUE = {
    "arch", "branch", "command", "cwd", "runtime", "runtime-version", "commit", "runtime-commit"};

// The index of the first word past the `env` at `i`, its options and its assignments; words that
// `env -S` would split off are spliced into argv.
std::size_t skip_env(std::vector<std::string>& argv, std::size_t i) {
  ++i;
  while (i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-') {
    const std::string option = argv[i++];
    if (option == "--") break;
    std::optional<std::string> split;
    if (option.starts_with("--")) {
      const auto equals = option.find('=');
      const auto name = option.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      std::optional<std::string> value;
      if (equals != std::string::npos) {
        value = option.substr(equals + 1);
      } else if (ENV_LONG_OPTIONS_WITH_VALUE.contains(name) && i < argv.size()) {
        value = argv[i++];
      }
      if (name == "split-string") split = value;
    } else {
      for (std::size_t j = 1; j < option.size(); ++j) {
        if (ENV_SHORT_OPTIONS_WITH_VALUE.find(option[j]) == std::string_view::npos) continue;
        std::optional<std::string> value;
        if (j + 1 < option.size()) {
          value = option.substr(j + 1);
        } else if (i < argv.size()) {
          value = argv[i++];
        }
        if (option[j] == 'S') split = value;
        break;
      }
    }
    gchar** words = nullptr;
    if (split && g_shell_parse_argv(split->c_str(), nullptr, &words, nullptr)) {
      argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(i), words, words + g_strv_length(words));
      g_strfreev(words);
    }
  }
  // "-" is the old spelling of -i; every word with "=" is an assignment.
  while (i < argv.size() && (argv[i] == "-" || argv[i].find('=') != std::string::npos)) ++i;
  return i;
}

// A Flatpak application id as it may name a file: letters, digits, "_", "-" and inner dots.
bool is_flatpak_app_id(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.back() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// The application id of `flatpak [global options] run [options] APP-ID[//BRANCH] ...`, from the word after
// `flatpak` on.
std::optional<std::string> flatpak_run_app_id(const std::vector<std::string>& argv, std::size_t i) {
  while (i < argv.size() && argv[i].starts_with("-")) ++i;
  if (i >= argv.size() || argv[i] != "run") return std::nullopt;
  for (++i; i < argv.size(); ++i) {
    const auto& word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (!word.starts_with("-")) break;
    if (word.starts_with("--") && word.find('=') == std::string::npos &&
        FLATPAK_RUN_OPTIONS_WITH_VALUE.contains(std::string_view(word).substr(2))) {
      ++i;
    }
  }
  if (i >= argv.size()) return std::nullopt;
  auto id = argv[i].substr(0, argv[i].find('/'));
  if (!is_flatpak_app_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> flatpak_launcher(const std::vector<fs::path>& installations, const std::string& app_id) {
  for (const auto& installation : installations) {
    const fs::path launcher = installation / "exports" / "bin" / app_id;
    std::error_code ec;
    if (fs::exists(launcher, ec)) return launcher.string();
  }
  return std::nullopt;
}

std::optional<InstalledApplicationInfo> read_entry(const fs::path& file, const std::vector<fs::path>& installations) {
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!info || g_desktop_app_info_get_is_hidden(info.get())) return std::nullopt;
  InstalledApplicationInfo app;
  app.name = file.stem().native();
  if (!is_utf8(app.name)) return std::nullopt;
  const auto words = command_words(info.get());
  if (!words) return app;
  const auto target = parse_exec_target(*words);
  if (target.flatpak_app_id) app.path = flatpak_launcher(installations, *target.flatpak_app_id);
  if (!app.path && target.program && !target.program->empty()) {
    std::unique_ptr<gchar, GFree> resolved(g_find_program_in_path(target.program->c_str()));
    if (resolved) app.path = resolved.get();
  }
  if (app.path && !is_utf8(*app.path)) return std::nullopt;
  return app;
}

}  // namespace

ExecTarget parse_exec_target(const std::vector<std::string>& words) {
  std::vector<std::string> argv = words;
  std::size_t i = 0;
  while (i < argv.size() && base_name(argv[i]) == "env") i = skip_env(argv, i);
  ExecTarget target;
  if (i >= argv.size()) return target;
  target.program = argv[i];
  if (base_name(argv[i]) == "flatpak") target.flatpak_app_id = flatpak_run_app_id(argv, i + 1);
  return target;
}

Result<std::vector<InstalledApplicationInfo>> list_desktop_entries(const std::vector<fs::path>& data_folders,
                                                                   const std::vector<fs::path>& flatpak_installations) {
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
      if (auto app = read_entry(file, flatpak_installations)) apps.push_back(std::move(*app));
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

std::vector<fs::path> flatpak_installations(const std::vector<fs::path>& data_folders) {
  std::vector<fs::path> installations;
  if (!data_folders.empty()) installations.push_back(data_folders.front() / "flatpak");
  installations.emplace_back(SYSTEM_FLATPAK_INSTALLATION);
  return installations;
}

DesktopEntryLister::DesktopEntryLister() : DesktopEntryLister(xdg_data_folders()) {
  flatpak_installations_ = flatpak_installations(data_folders_);
}

DesktopEntryLister::DesktopEntryLister(std::vector<fs::path> data_folders, std::vector<fs::path> flatpak_installations)
    : data_folders_(std::move(data_folders)), flatpak_installations_(std::move(flatpak_installations)) {}

Result<std::vector<InstalledApplicationInfo>> DesktopEntryLister::list_applications() {
  return list_desktop_entries(data_folders_, flatpak_installations_);
}

}  // namespace pelto::services::linux
