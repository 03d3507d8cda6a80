#include "services/configuration_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "base/folders.h"
#include "base/logging.h"
#include "base/file_io.h"
#include "services/property_list.h"

namespace pelto::services {

namespace fs = std::filesystem;

namespace {

// The file holds the API key in clear text.
constexpr mode_t CONFIGURATION_FILE_MODE = 0600;
constexpr const char* TARGET = "pelto::services::configuration_service";

std::string os_error(int error) { return std::system_category().message(error); }

// Creates the file, empty, only when it does not exist yet.
FileDescriptor create_new(const fs::path& file, int access) {
  return FileDescriptor(open(file.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, CONFIGURATION_FILE_MODE));
}

// User level first, then machine level; without a home folder only the machine-level list is left.
std::vector<fs::path> managed_lists(const Paths& paths) {
  std::vector<fs::path> lists;
  if (!paths.home.empty()) lists.push_back(paths.user_managed_list());
  lists.push_back(paths.machine_managed_list);
  return lists;
}

Result<Configuration> read_managed_configuration(const fs::path& list) {
  const FileDescriptor fd = open_for_reading(list);
  if (!fd) return fail(os_error(fd.error()));
  auto content = read_regular_file(fd, MAX_PLIST_SIZE);
  if (!content) return fail(content.error());
  return parse_managed_configuration(*content);
}

// A file of the user's own that others could open (copied, or written by an administrator's script) is
// made the user's alone again.
void restrict_to_owner(const FileDescriptor& fd, const fs::path& file) {
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0 || fchmod(fd.get(), CONFIGURATION_FILE_MODE) != 0) return;
  log::info(TARGET, "The configuration file {} had mode {:04o}; it is set to {:04o}, its owner's alone.",
            quote_path(file.native()), mode, CONFIGURATION_FILE_MODE);
}

}  // namespace

bool Configuration::equal_to(const Configuration& other) const {
  return api_key == other.api_key && structure == other.structure && team == other.team;
}

Result<Configuration> parse_managed_configuration(std::string_view content) {
  auto entries = parse_plist_root_dictionary(content);
  if (!entries) return fail(entries.error());
  constexpr std::array<std::string_view, 3> KEYS = {"ApiKey", "StructureId", "TeamId"};
  std::array<std::optional<std::string>, 3> values;
  for (auto& entry : *entries) {
    std::size_t field = 0;
    while (field < KEYS.size() && KEYS[field] != entry.key) ++field;
    if (field == KEYS.size()) continue;
    if (values[field]) return fail("\"" + entry.key + "\" is given twice");
    if (!entry.text) return fail("\"" + entry.key + "\" is not a string");
    values[field] = std::move(entry.text);
  }
  for (std::size_t field = 0; field < KEYS.size(); ++field) {
    if (!values[field]) return fail("\"" + std::string(KEYS[field]) + "\" is missing");
  }
  return Configuration{std::move(*values[0]), std::move(values[1]), std::move(values[2]), true};
}

Result<Configuration> ConfigurationService::read_configuration() const {
  if (!is_managed()) return read_local_configuration();
  for (const auto& list : managed_lists(paths_)) {
    if (auto configuration = read_managed_configuration(list)) return configuration;
  }
  return fail(MANAGED_CONFIGURATION_ERROR);
}

Result<Configuration> ConfigurationService::read_local_configuration() const {
  if (paths_.home.empty()) return fail(NO_HOME_FOLDER);
  // A folder that another user can change holds whatever key and team that user chose.
  if (auto own = use_own_folder(paths_.agent_folder(), TARGET); !own) return fail(own.error());
  const fs::path file = paths_.configuration_file();
  FileDescriptor fd = open_for_reading(file);
  if (!fd) {
    if (!create_folders(paths_.agent_folder())) return fail(CONFIG_FOLDER_ERROR);
    fd = create_new(file, O_RDONLY);
    // Another caller may have created it in the meantime.
    if (!fd && fd.error() == EEXIST) fd = open_for_reading(file);
    if (!fd) return fail(CONFIG_FILE_CREATE_ERROR);
  }
  auto text = read_regular_file(fd);
  if (!text) return fail(CONFIG_FILE_READ_ERROR);
  restrict_to_owner(fd, file);
  return parse_configuration_entity(*text);
}

Result<void> ConfigurationService::save_configuration(Configuration configuration) const {
  if (paths_.home.empty()) return fail(NO_HOME_FOLDER);
  if (auto own = use_own_folder(paths_.agent_folder(), TARGET); !own) return own;
  if (auto folder = create_folders(paths_.agent_folder()); !folder) return folder;
  const fs::path file = paths_.configuration_file();
  if (!open_for_reading(file)) {
    if (const FileDescriptor created = create_new(file, O_WRONLY); !created) return fail(os_error(created.error()));
  }
  auto text = serialize_configuration_entity(configuration);
  if (!text) return fail(text.error());
  return replace_file(file, *text);
}

bool ConfigurationService::is_managed() const {
  for (const auto& list : managed_lists(paths_)) {
    if (open_for_reading(list)) return true;
  }
  return false;
}

Result<void> ConfigurationService::delete_configuration() const {
  if (paths_.home.empty()) return fail(NO_HOME_FOLDER);
  if (auto own = use_own_folder(paths_.agent_folder(), TARGET); !own) return own;
  if (!create_folders(paths_.agent_folder())) return fail(CONFIG_FOLDER_ERROR);
  remove_stale_temporaries(paths_.configuration_file());
  unlink(paths_.configuration_file().c_str());
  return {};
}

}  // namespace pelto::services
