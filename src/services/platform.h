#pragma once

#include <optional>
#include <string>

#include "result.h"

namespace pelto::services {

// Facts about the current user and the host; a fact is absent when it cannot be read.
class UserFactsReader {
 public:
  virtual ~UserFactsReader() = default;
  virtual std::optional<std::string> full_name() const = 0;
  virtual std::optional<std::string> user_name() const = 0;
  virtual std::optional<std::string> device_name() const = 0;
  virtual std::optional<std::string> host_name() const = 0;
  virtual std::string platform() const = 0;
  virtual std::optional<std::string> distribution() const = 0;
  virtual std::string desktop_environment() const = 0;
  // The processor architecture in the reader's notation ("x86_64", "arm64", "Unknown: <machine>").
  virtual std::optional<std::string> architecture() const = 0;
};

// The machine's hardware platform identifier, as a UUID text.
class PlatformIdentifierReader {
 public:
  virtual ~PlatformIdentifierReader() = default;
  [[nodiscard]] virtual Result<std::string> platform_uuid() const = 0;
};

// The accounts of the machine in the text form of `dscl . -list /Users GeneratedUID`.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  [[nodiscard]] virtual Result<std::string> list_generated_uids() const = 0;
};

}  // namespace pelto::services
