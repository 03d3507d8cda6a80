#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "sync/channel.h"

namespace pelto::tasks {

inline constexpr std::size_t TASK_CHANNEL_CAPACITY = 64;

// How a failed hand-over shows in a log line: the kind of error, nothing of the item.
inline constexpr const char* SEND_ERROR_DEBUG = "SendError { .. }";

// The bounded channel from a forwarding task to its sender.
template <class Item>
using HandOver = sync::BoundedChannel<Item>;

// The log lines of one forwarding task.
struct ForwardingLines {
  std::string_view target;
  std::string_view closed;  // followed by the send error
  logging::Level end_level;
  std::string_view end;
};

// Hands every item of the producer over to the sender until the producer's channel ends.
template <class Item>
void forward_events(typename sync::UnboundedChannel<Item>::Receiver producer, typename HandOver<Item>::Sender events,
                    const ForwardingLines& lines) {
  while (auto item = producer.recv()) {
    const std::string debug = item->debug_text();
    if (events.send(std::move(*item))) {
      log::debug(lines.target, "Received event {}", debug);
    } else {
      log::error(lines.target, "{}{}", lines.closed, SEND_ERROR_DEBUG);
    }
  }
  log::write(lines.end_level, lines.target, lines.end);
}

}  // namespace pelto::tasks
