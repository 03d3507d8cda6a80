#pragma once

#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/debug_text.h"
#include "base/logging.h"
#include "sync/channel.h"
#include "sync/shutdown.h"

namespace pelto::tasks {

// The loop of a periodic collector: collects at once and again after every sleep of `interval`,
// sending each item it gets on `out`. Ends when the poll before a collection finds a value on
// `shutdown`, or when the receiver of `out` is gone, since nobody would take what it collects.
template <class Item, class Collect>
void collect_until_stopped(typename sync::UnboundedChannel<Item>::Sender& out, sync::ShutdownReceiver& shutdown,
                           std::chrono::milliseconds interval, Collect&& collect) {
  while (!sync::should_stop(shutdown)) {
    for (auto& item : collect()) {
      if (!out.send(std::move(item))) return;
    }
    std::this_thread::sleep_for(interval);
  }
}

// Runs `collector.run()` on a detached thread. What escapes it is logged under `target` and ends that
// thread only; when no thread can be started the collector is released at once, which closes its channel.
template <class Collector>
void spawn_collector(std::string_view target, std::string_view name, Collector collector) {
  try {
    std::thread([target, name, collector = std::move(collector)]() mutable {
      try {
        collector.run();
      } catch (const std::exception& e) {
        log::error(target, "{} ended by an error: {}", name, quote_text(e.what()));
      } catch (...) {
        log::error(target, "{} ended by an unknown error.", name);
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::error(target, "Failed to start the {}. {}", name, quote_text(e.what()));
  }
}

}  // namespace pelto::tasks
