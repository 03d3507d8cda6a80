#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelto::services {

// The window that decides which application is in front, as the window server reports it.
struct FrontWindow {
  std::string app_name;            // empty when the process gives no name
  std::filesystem::path app_path;  // empty when it cannot be read
  std::uint64_t window_number = 0;
  std::int64_t process_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads the frontmost application's window. Not thread-safe: one reader per thread.
class FrontWindowReader {
 public:
  virtual ~FrontWindowReader() = default;
  // Nothing when there is no display, no frontmost application, or no window of it that counts.
  virtual std::optional<FrontWindow> front_window() = 0;
};

// The reader of this platform.
std::unique_ptr<FrontWindowReader> make_front_window_reader();

}  // namespace pelto::services
