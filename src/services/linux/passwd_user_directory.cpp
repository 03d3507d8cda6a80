#include "services/linux/passwd_user_directory.h"

#include <pwd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <mutex>

#include "services/linux/machine_id_reader.h"
#include "base/utf8.h"

namespace pelto::services::linux {
namespace {

constexpr std::size_t MIN_UID_COLUMN = 25;

std::vector<char> passwd_buffer() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

std::vector<Account> user_database() {
  // getpwent keeps one enumeration per process; the lock keeps two callers from sharing it.
  static std::mutex enumeration;
  std::vector<Account> accounts;
  auto buffer = passwd_buffer();
  {
    const std::lock_guard lock(enumeration);
    setpwent();
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
      const int rc = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr) break;
      accounts.push_back({make_utf8(found->pw_name), found->pw_uid});
    }
    endpwent();
  }
  // Directory services may refuse to enumerate; the current user must be listed all the same.
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    accounts.push_back({make_utf8(found->pw_name), found->pw_uid});
  }
  return accounts;
}

}  // namespace

Result<std::string> generated_uid(std::string_view machine_uuid, std::uint32_t uid) {
  uuid_t ns;
  const std::string ns_text(machine_uuid);
  if (uuid_parse(ns_text.c_str(), ns) != 0) return fail("Invalid machine id");
  const std::string name = std::to_string(uid);
  uuid_t out;
  uuid_generate_sha1(out, ns, name.data(), name.size());
  char text[UUID_STR_LEN];
  uuid_unparse_upper(out, text);
  return std::string(text);
}

Result<std::string> format_dscl_listing(std::vector<Account> accounts, std::string_view machine_uuid) {
  std::stable_sort(accounts.begin(), accounts.end(), [](const Account& a, const Account& b) { return a.name < b.name; });
  accounts.erase(std::unique(accounts.begin(), accounts.end(),
                             [](const Account& a, const Account& b) { return a.name == b.name; }),
                 accounts.end());
  std::size_t column = MIN_UID_COLUMN;
  for (const auto& a : accounts) column = std::max(column, a.name.size() + 1);
  std::string out;
  for (const auto& a : accounts) {
    auto uid = generated_uid(machine_uuid, a.uid);
    if (!uid) return fail(uid.error());
    out += a.name;
    out.append(column - a.name.size(), ' ');
    out += *uid;
    out += '\n';
  }
  return out;
}

Result<std::string> PasswdUserDirectory::list_generated_uids() const {
  auto machine_uuid = read_machine_id(root_);
  if (!machine_uuid) return fail(machine_uuid.error());
  return format_dscl_listing(user_database(), *machine_uuid);
}

Result<std::string> PasswdUserDirectory::effective_user_name() const {
  auto buffer = passwd_buffer();
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return fail("The effective user has no entry in the user database");
  return make_utf8(found->pw_name);
}

}  // namespace pelto::services::linux
