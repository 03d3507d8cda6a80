#pragma once

#include <optional>
#include <string>

namespace pelto::testing {

// Sets an environment variable for the life of the object and then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelto::testing
