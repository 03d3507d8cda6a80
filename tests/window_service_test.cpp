#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "services/window_service.h"

namespace pelto::services {
namespace {

class FixedReader final : public FrontWindowReader {
 public:
  explicit FixedReader(std::optional<FrontWindow> answer) : answer_(std::move(answer)) {}
  std::optional<FrontWindow> front_window() override { return answer_; }

 private:
  std::optional<FrontWindow> answer_;
};

TEST(WindowService, KeepsNameAndPathWithTheTimeOfTheSample) {
  FrontWindow front;
  front.app_name = "thunderbird";
  front.app_path = "/usr/lib/thunderbird/thunderbird";
  front.process_id = 4242;
  front.width = front.height = 300;
  FixedReader reader(front);
  const auto before = unix_seconds_now();
  const auto window = WindowService::get_window(reader);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->app_name, "thunderbird");
  EXPECT_EQ(window->app_path, "/usr/lib/thunderbird/thunderbird");
  EXPECT_GE(window->timestamp, before);
  EXPECT_LE(window->timestamp, unix_seconds_now());
}

TEST(WindowService, NothingFromTheReaderIsNothing) {
  FixedReader reader(std::nullopt);
  EXPECT_FALSE(WindowService::get_window(reader).has_value());
}

TEST(CurrentWindow, DebugTextQuotesNameAsTextAndPathAsPath) {
  struct Row {
    CurrentWindow window;
    const char* expected;
  };
  const Row rows[] = {
      {{1700000000, "Mail", "/usr/bin/mail"},
       R"(CurrentWindow { timestamp: 1700000000, app_name: "Mail", app_path: "/usr/bin/mail" })"},
      {{-5, "", ""}, R"(CurrentWindow { timestamp: -5, app_name: "", app_path: "" })"},
      {{1, "it's \"q\"\t", "/opt/it's\\\xC3\xA9\xFE"},
       R"(CurrentWindow { timestamp: 1, app_name: "it's \"q\"\t", app_path: "/opt/it\'s\\)"
       "\xC3\xA9"
       R"(\xFE" })"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.window.debug_text(), row.expected);
}

}  // namespace
}  // namespace pelto::services
