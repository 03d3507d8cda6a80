#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelto::services::linux {

// Message types of the i3-compatible IPC that Sway and other wlroots compositors speak.
enum class SwayMessage : std::uint32_t {
  RUN_COMMAND = 0,
  GET_WORKSPACES = 1,
  SUBSCRIBE = 2,
  GET_TREE = 4,
  GET_VERSION = 7
};

// Events carry the high bit over their number.
inline constexpr std::uint32_t SWAY_EVENT_BIT = 0x80000000U;

// How long a reply may take before the connection counts as lost.
inline constexpr std::chrono::milliseconds SWAY_REPLY_TIMEOUT{1000};

struct SwayPacket {
  std::uint32_t type = 0;
  std::string payload;
};

// One connection to the compositor's IPC socket. Replies come in order of the requests; after a
// SUBSCRIBE the connection also receives events.
class SwayIpc {
 public:
  [[nodiscard]] static Result<SwayIpc> connect(const std::filesystem::path& socket);

  SwayIpc(SwayIpc&& other) noexcept;
  SwayIpc& operator=(SwayIpc&& other) noexcept;
  ~SwayIpc();

  // Sends a request and waits for its reply, passing over any event that comes first.
  [[nodiscard]] Result<std::string> request(SwayMessage type, std::string_view payload = {});
  // The next packet when one is already waiting, nothing when none is; an error when the connection broke.
  [[nodiscard]] Result<std::optional<SwayPacket>> poll_packet();

 private:
  explicit SwayIpc(int fd) : fd_(fd) {}
  [[nodiscard]] Result<SwayPacket> read_packet();

  int fd_ = -1;
};

}  // namespace pelto::services::linux
