#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/paths.h"
#include "support/manual_clock.h"
#include "support/polling.h"
#include "support/temp_dir.h"
#include "sync/shutdown.h"
#include "tasks/batching_sender.h"

namespace pelto::testing {

// The pace of a sender under test: short cycles, the real flush interval on a manual clock.
inline constexpr std::chrono::milliseconds SENDER_CYCLE{2};
inline constexpr std::chrono::seconds SENDER_INTERVAL{10};
// Long enough for a sender to take every item handed over and to finish a flush in progress.
inline constexpr std::chrono::milliseconds SENDER_SETTLE{300};
inline constexpr const char* COMPLETE_CONFIGURATION = R"({"ApiKey":"key-1","Structure":"s-1","Team":"t-1"})";

// A home folder of the test's own with the agent's configuration file in it.
class SenderHome {
 public:
  SenderHome() {
    paths.home = home_.path();
    paths.machine_managed_list = home_ / "no-managed.plist";
  }

  // Its owner's alone, as the agent keeps it.
  void write_configuration(const std::string& text) const {
    std::filesystem::create_directories(paths.agent_folder());
    write_file(paths.configuration_file(), text);
    std::filesystem::permissions(paths.configuration_file(), std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);
  }

  Paths paths;

 private:
  TempDir home_;
};

// A batching sender on a thread of its own, fed by the test; stopped with `true` when the object goes.
template <class Item>
class SenderThread {
 public:
  using Body = std::function<void(typename tasks::HandOver<Item>::Receiver, sync::ShutdownReceiver)>;

  explicit SenderThread(Body body) {
    auto [events_sender, events_receiver] = tasks::HandOver<Item>::create(tasks::TASK_CHANNEL_CAPACITY);
    auto [stop_sender, stop_receiver] = sync::ShutdownBroadcast::create(64);
    events.emplace(std::move(events_sender));
    stop.emplace(std::move(stop_sender));
    thread_ = std::thread([body = std::move(body), receiver = std::move(events_receiver),
                           shutdown = std::move(stop_receiver)]() mutable {
      body(std::move(receiver), std::move(shutdown));
    });
  }

  ~SenderThread() {
    if (!thread_.joinable()) return;
    if (stop) (void)stop->send(true);
    thread_.join();
  }

  SenderThread(const SenderThread&) = delete;
  SenderThread& operator=(const SenderThread&) = delete;

  // Waits until the sender has received every item handed over, which it queues before it next looks at
  // the clock; false when it has not within the time.
  bool wait_until_taken() const {
    return poll_until([&] { return events->pending() == 0; }, std::chrono::seconds(60), std::chrono::milliseconds(10));
  }

  void join() { thread_.join(); }
  // For a sender that nothing can stop any more: it runs on until the test process ends.
  void detach() { thread_.detach(); }

  std::optional<typename tasks::HandOver<Item>::Sender> events;
  std::optional<sync::ShutdownSender> stop;

 private:
  std::thread thread_;
};

}  // namespace pelto::testing
