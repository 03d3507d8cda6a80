#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/platform.h"

namespace pelto::services::linux {

// One account of the user database.
struct Account {
  std::string name;
  std::uint32_t uid = 0;
};

// The account's stable GeneratedUID: a name-based UUID over the machine id and the numeric user id,
// in upper case like dscl prints it.
[[nodiscard]] Result<std::string> generated_uid(std::string_view machine_uuid, std::uint32_t uid);

// The accounts in the text form of `dscl . -list /Users GeneratedUID`: sorted by name, one line each,
// the name, blanks up to a common column, and the GeneratedUID.
[[nodiscard]] Result<std::string> format_dscl_listing(std::vector<Account> accounts, std::string_view machine_uuid);

// The user database, with ids derived from the machine id below `root`. The effective user's name is read
// in process, from the entry of the effective user id.
class PasswdUserDirectory final : public UserDirectory {
 public:
  explicit PasswdUserDirectory(std::filesystem::path root = "/") : root_(std::move(root)) {}
  [[nodiscard]] Result<std::string> list_generated_uids() const override;
  [[nodiscard]] Result<std::string> effective_user_name() const override;

 private:
  std::filesystem::path root_;
};

}  // namespace pelto::services::linux
