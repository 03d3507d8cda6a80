#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/log_level.h"
#include "base/result.h"

namespace pelto::logging {

inline constexpr const char* LOG_TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr Level CONSOLE_LOG_LEVEL = Level::Info;
inline constexpr Level FILE_LOG_LEVEL = Level::Info;
// The log names the user, the machine and every application used.
inline constexpr mode_t LOG_FILE_MODE = 0600;
// A log that would grow past this is moved to the same name with ".1" (replacing an older one), and a new
// one is begun.
inline constexpr std::uintmax_t MAX_LOG_FILE_SIZE = 10 * 1024 * 1024;

// The agent's line format: date-time, level in capitals, target, message, single blanks.
std::unique_ptr<spdlog::formatter> make_formatter();

// A logger with the console channel only; nothing is written until it is installed.
std::shared_ptr<spdlog::logger> make_logger();
// A logger over the given sinks with the agent's format, for tests.
std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks, Level threshold = Level::Info);

// Adds the file channel: appends to the file and flushes after every line. The file is made its owner's
// alone, and rotated as MAX_LOG_FILE_SIZE says.
[[nodiscard]] Result<void> add_file_channel(spdlog::logger& logger, const std::filesystem::path& file);

// Makes the logger the one every target writes to. Records written before are lost.
void install(std::shared_ptr<spdlog::logger> logger);
void uninstall();
// Writes out whatever the channels of the installed logger still hold.
void flush();

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace pelto::logging

namespace pelto {
namespace log = logging;
}
