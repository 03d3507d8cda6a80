#include "services/system_service.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>

#include <openssl/evp.h>

#include "base/ascii_case.h"
#include "base/debug_text.h"
#include "base/folders.h"
#include "base/file_io.h"
#include "services/strict_json.h"
#include "base/utf8.h"

namespace pelto::services {
namespace {

constexpr const char* AGENT_ID_KEY = "AgentId";
constexpr const char* TARGET = "pelto::services::system_service";

// Opens "agent-id.json" for reading, creating it empty when it is missing, and reads it whole. Nothing when
// it exists but cannot be opened or read (a FIFO or a device included), or cannot be created.
std::optional<std::string> read_or_create(const std::filesystem::path& file) {
  FileDescriptor fd = open_for_reading(file);
  if (!fd) {
    const FileDescriptor created(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (created) return std::string();
    if (created.error() != EEXIST) return std::nullopt;
    // Another caller created it in between, or it is there but cannot be opened.
    fd = open_for_reading(file);
    if (!fd) return std::nullopt;
  }
  auto content = read_regular_file(fd);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The id of this process where none can be kept on disk: one for its whole life, so that the backend does
// not see a new agent at every identity computation.
const std::string& process_agent_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

}  // namespace

IdentityReaders platform_identity_readers() {
  return {make_user_facts_reader(), make_platform_identifier_reader(), make_user_directory()};
}

std::string parse_dscl_listing(std::string_view listing, std::string_view user_name) {
  if (user_name.empty()) return {};
  std::size_t start = 0;
  while (start < listing.size()) {
    auto end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    const auto line = listing.substr(start, end - start);
    start = end + 1;
    const auto first_field = line.substr(0, line.find(' '));
    if (first_field != user_name) continue;
    std::string id;
    for (char c : line.substr(first_field.size())) {
      if (c != ' ') id += c;
    }
    return to_ascii_lower(id);
  }
  return {};
}

std::optional<std::string> parse_agent_configuration(std::string_view content) {
  auto value = parse_strict_json(content);
  if (!value) return std::nullopt;
  const nlohmann::json* id = nullptr;
  if (value->is_object()) {
    const auto it = value->find(AGENT_ID_KEY);
    if (it != value->end()) id = &*it;
  } else if (value->is_array() && value->size() == 1) {
    id = &(*value)[0];
  }
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string format_agent_configuration(const std::string& agent_id) {
  return nlohmann::json{{AGENT_ID_KEY, agent_id}}.dump();
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0F];
  }
  return out;
}

std::string new_uuid_v4() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[UUID_STR_LEN];
  uuid_unparse_lower(uuid, text);
  return text;
}

std::string System::debug_text() const {
  return DebugText("System")
      .text("user_realname", user_realname)
      .text("user_username", user_username)
      .text("device_name", device_name)
      .text("device_hostname", device_hostname)
      .text("device_platform", device_platform)
      .text("device_distro", device_distro)
      .text("device_desktop_env", device_desktop_env)
      .text("device_arch", device_arch)
      .str();
}

SystemId SystemService::get_system_ids() const {
  SystemId ids;
  ids.user_local_id = get_user_id();
  ids.user_id = sha256_hex(ids.user_local_id);
  ids.agent_id = get_or_create_agent_id();
  auto workstation = readers_.platform_identifier->platform_uuid();
  ids.workstation_id = workstation ? to_ascii_lower(*workstation) : std::string();
  return ids;
}

std::string SystemService::get_or_create_agent_id() const {
  // Every failure below still gives an id, the same one for the life of the process; so does a folder that
  // another user could change, which is neither read nor written.
  if (!use_own_folder(paths_.agent_folder(), TARGET) || !create_folders(paths_.agent_folder())) {
    return process_agent_id();
  }
  const auto file = paths_.agent_id_file();
  // A file that cannot be opened is as unreadable as one that does not parse: a new id replaces it.
  if (const auto content = read_or_create(file)) {
    if (auto id = parse_agent_configuration(*content)) return std::move(*id);
  }
  auto id = new_uuid_v4();
  if (replace_file(file, format_agent_configuration(id))) return id;
  return process_agent_id();
}

std::string SystemService::get_user_id() const {
  auto listing = readers_.user_directory->list_generated_uids();
  const std::string dscl = listing ? make_utf8(*listing) : std::string();
  const auto user_name = readers_.user_directory->effective_user_name();
  return parse_dscl_listing(dscl, user_name ? *user_name : std::string());
}

System SystemService::get_system_infos() const {
  const auto& facts = *readers_.user_facts;
  const auto full_name = facts.full_name();
  const auto user_name = facts.user_name();
  const auto device_name = facts.device_name();
  const auto host_name = facts.host_name();
  System system;
  system.user_realname = full_name.value_or(user_name.value_or("Unknown"));
  system.user_username = user_name.value_or("unknown");
  system.device_name = device_name.value_or(host_name.value_or("LocalHost"));
  system.device_hostname = host_name.value_or("localhost");
  system.device_platform = facts.platform();
  system.device_distro = facts.distribution().value_or("Unknown " + system.device_platform);
  system.device_desktop_env = facts.desktop_environment();
  system.device_arch = facts.architecture().value_or("Unknown");
  return system;
}

}  // namespace pelto::services
