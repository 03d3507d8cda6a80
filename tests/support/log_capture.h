#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace pelto::testing {

// Installs a logger that keeps every line in memory (with the agent's format) for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(logging::Level threshold = logging::Level::Info);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Full lines, without the line feed.
  std::vector<std::string> lines() const;
  // "LEVEL target message": each line with its date-time cut off.
  std::vector<std::string> records() const;
  bool contains(const std::string& record_part) const;
  std::size_t count(const std::string& record_part) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace pelto::testing
