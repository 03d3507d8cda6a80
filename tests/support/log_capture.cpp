/*
 * Captures log output in memory for a test. The constructor installs a logger built on a Sink, and
 * the destructor uninstalls it. Each message is formatted and stored as one line. records() cuts
 * off the date-time prefix so tests can match on level, target and message.
 */
#include "support/log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

namespace pelto::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under the same mutex that base_sink holds around sink_it_, so a
  // concurrent log call never changes it halfway.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with its mutex held. Trailing line feeds and carriage returns are
  // stripped, so a line ending in CR LF is stored without either.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(logging::Level threshold) : sink_(std::make_shared<Sink>()) {
  logging::install(logging::make_logger({sink_}, threshold));
}

LogCapture::~LogCapture() { logging::uninstall(); }

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::records() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->lines()) {
    // "YYYY-MM-DD HH:MM:SS " is 20 characters.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

bool LogCapture::contains(const std::string& record_part) const { return count(record_part) > 0; }

std::size_t LogCapture::count(const std::string& record_part) const {
  // An empty record_part is found in every record, so it counts all of them.
  const auto all = records();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& r) { return r.find(record_part) != std::string::npos; }));
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace pelto::testing
