#include "base/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <glib.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace pelto::logging {
namespace {

std::atomic<std::shared_ptr<spdlog::logger>> g_logger;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::err:
      case spdlog::level::critical: name = "ERROR"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: name = "TRACE"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The log file opened for appending, without waiting on whatever is in its place; -1 with `why` set when it
// cannot be, or is not a regular file. One of the user's own is made the user's alone.
int open_log(const std::filesystem::path& file, std::string& why) {
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, LOG_FILE_MODE);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    why = std::system_category().message(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    close(fd);
    return -1;
  }
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != LOG_FILE_MODE) (void)fchmod(fd, LOG_FILE_MODE);
  return fd;
}

// The file channel. spdlog's own file sink opens its file without close-on-exec, so every program that the
// agent starts would inherit the log file; this one opens it with the flag and writes each line straight to
// the file, so nothing waits in a buffer.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(std::filesystem::path file) : file_(std::move(file)) {
    std::string why;
    fd_ = open_log(file_, why);
    if (fd_ < 0) throw std::runtime_error("Cannot open " + file_.string() + ": " + why);
  }
  ~AppendFileSink() override { close(fd_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    rotate_before(line.size());
    // A line that cannot be written (disk full, file gone) is dropped.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  // Begins a new file when `incoming` more bytes would take this one past the limit. The size is asked of
  // the file itself, which other agents of the user may append to as well.
  void rotate_before(std::size_t incoming) {
    struct stat opened {};
    if (fstat(fd_, &opened) != 0 || opened.st_size == 0) return;
    if (static_cast<std::uintmax_t>(opened.st_size) + incoming <= MAX_LOG_FILE_SIZE) return;
    // Another agent may have moved it aside already; its new file is then taken as it is.
    struct stat named {};
    if (lstat(file_.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      (void)rename(file_.c_str(), (file_.native() + ".1").c_str());
    }
    std::string why;
    const int fresh = open_log(file_, why);
    // Without a new file the lines go on into the old one.
    if (fresh < 0) return;
    close(fd_);
    fd_ = fresh;
  }

  std::filesystem::path file_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern(std::string(LOG_TIMESTAMP_FORMAT) + " %* %v");
  return formatter;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks, Level threshold) {
  auto logger = std::make_shared<spdlog::logger>("pelto", sinks.begin(), sinks.end());
  logger->set_formatter(make_formatter());
  logger->set_level(to_spdlog(threshold));
  logger->flush_on(spdlog::level::trace);
  // A line that cannot be written is dropped; it never stops the agent.
  logger->set_error_handler([](const std::string&) {});
  return logger;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  console->set_level(to_spdlog(CONSOLE_LOG_LEVEL));
  return make_logger({console});
}

Result<void> add_file_channel(spdlog::logger& logger, const std::filesystem::path& file) {
  const std::string& name = file.native();
  if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) == FALSE) {
    return fail("The log file path is not valid text.");
  }
  // Root could append to a file that nobody may write; such a file is refused as it is elsewhere.
  std::error_code ec;
  const auto permissions = std::filesystem::status(file, ec).permissions();
  constexpr auto ANY_WRITE = std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                             std::filesystem::perms::others_write;
  if (!ec && (permissions & ANY_WRITE) == std::filesystem::perms::none) {
    return fail("The log file has no write permission.");
  }
  try {
    auto sink = std::make_shared<AppendFileSink>(file);
    sink->set_level(to_spdlog(FILE_LOG_LEVEL));
    sink->set_formatter(make_formatter());
    logger.sinks().push_back(std::move(sink));
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void install(std::shared_ptr<spdlog::logger> logger) { g_logger.store(std::move(logger)); }

void uninstall() { g_logger.store(nullptr); }

void flush() {
  if (const auto logger = g_logger.load()) logger->flush();
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto logger = g_logger.load();
  if (!logger) return;
  const auto lvl = to_spdlog(level);
  if (!logger->should_log(lvl)) return;
  logger->log(lvl, "{} {}", target, message);
}

}  // namespace pelto::logging
