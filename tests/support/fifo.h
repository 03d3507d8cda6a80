#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include <gtest/gtest.h>

namespace pelto::testing {

// Makes a FIFO at the path, where a reader that opens it without care waits until someone writes.
inline void make_fifo(const std::filesystem::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << file; }

// Runs `read` on a thread of its own and gives its result. A call that still waits after `patience` fails
// the test and is let go by opening the FIFO's other ends: a blocking open for reading then sees an empty
// file, and one for writing finds a reader.
template <class Read>
auto answered_at_once(const std::filesystem::path& fifo, Read&& read,
                      std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  auto result = std::async(std::launch::async, std::forward<Read>(read));
  if (result.wait_for(patience) == std::future_status::timeout) {
    ADD_FAILURE() << "still waiting on " << fifo << " after " << patience.count() << " ms";
    while (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
      for (const int access : {O_WRONLY, O_RDONLY}) {
        const int end = open(fifo.c_str(), access | O_NONBLOCK | O_CLOEXEC);
        if (end >= 0) close(end);
      }
    }
  }
  return result.get();
}

}  // namespace pelto::testing
