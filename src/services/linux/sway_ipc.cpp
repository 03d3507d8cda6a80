/*
 * Speaks the i3-compatible IPC over a Unix stream socket. Each packet is the magic text, then the
 * payload length and the message type as 32-bit values in host byte order, then the payload.
 * request writes one packet and reads packets until its reply comes. poll_packet reads a packet
 * only if bytes are already waiting. Each read waits at most SWAY_REPLY_TIMEOUT for the next
 * chunk, so a silent compositor becomes an error instead of a hang.
 */
#include "services/linux/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pelto::services::linux {
namespace {

constexpr std::string_view MAGIC = "i3-ipc";
// 6 bytes of magic plus two 4-byte fields: 14 bytes.
constexpr std::size_t HEADER_SIZE = MAGIC.size() + 2 * sizeof(std::uint32_t);
// Far above any tree a session holds; a larger length means the stream is out of step.
constexpr std::uint32_t MAX_PAYLOAD = 64U << 20;

// Reads errno at the time of the call, so connect builds its message before close can change
// errno.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits for the descriptor to be readable; false on timeout.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  // Each EINTR restarts the poll with the full timeout. Any other poll error gives false, the same
  // as a timeout.
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  // A hangup or socket error also wakes poll; recv then returns 0 or -1 and read_exactly reports
  // it.
  return rc > 0;
}

Result<void> read_exactly(int fd, char* data, std::size_t size) {
  // The timeout covers each chunk, not the whole read, so a slow but steady stream can take longer
  // in total.
  while (size > 0) {
    if (!wait_readable(fd, SWAY_REPLY_TIMEOUT)) return fail("no answer from the compositor");
    const auto n = ::recv(fd, data, size, 0);
    if (n == 0) return fail("the compositor closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(system_error("recv"));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // With MSG_NOSIGNAL, writing to a closed peer returns EPIPE instead of raising SIGPIPE.
    const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("send"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<SwayIpc> SwayIpc::connect(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& name = socket.native();
  // The path and its terminating NUL must fit in sun_path; an empty path is rejected too.
  if (name.empty() || name.size() >= sizeof(address.sun_path)) return fail("unusable IPC socket path");
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    auto error = system_error("connect");
    ::close(fd);
    return fail(std::move(error));
  }
  // From here on the SwayIpc owns the descriptor and closes it when destroyed.
  return SwayIpc(fd);
}

// The moved-from object holds -1, so its destructor closes nothing.
SwayIpc::SwayIpc(SwayIpc&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SwayIpc& SwayIpc::operator=(SwayIpc&& other) noexcept {
  if (this != &other) {
    // The descriptor this object holds is closed before it takes the other's, so it does not leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SwayIpc::~SwayIpc() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> SwayIpc::request(SwayMessage type, std::string_view payload) {
  std::string packet(MAGIC);
  const auto length = static_cast<std::uint32_t>(payload.size());
  const auto number = static_cast<std::uint32_t>(type);
  // The length and type are copied in host byte order.
  packet.append(reinterpret_cast<const char*>(&length), sizeof(length));
  packet.append(reinterpret_cast<const char*>(&number), sizeof(number));
  packet.append(payload);
  if (auto sent = write_all(fd_, packet); !sent) return fail(sent.error());
  for (;;) {
    auto reply = read_packet();
    if (!reply) return fail(reply.error());
    // Events that arrive before the reply are dropped, not queued.
    if ((reply->type & SWAY_EVENT_BIT) != 0) continue;
    // A reply of another type is an error, not something to wait past.
    if (reply->type != number) return fail("reply of another request");
    return std::move(reply->payload);
  }
}

Result<std::optional<SwayPacket>> SwayIpc::poll_packet() {
  // Only the first wait has a zero timeout; once a packet is under way, read_packet waits for the
  // rest as usual.
  if (!wait_readable(fd_, std::chrono::milliseconds(0))) return std::optional<SwayPacket>();
  auto packet = read_packet();
  if (!packet) return fail(packet.error());
  return std::optional<SwayPacket>(std::move(*packet));
}

Result<SwayPacket> SwayIpc::read_packet() {
  char header[HEADER_SIZE];
  if (auto read = read_exactly(fd_, header, sizeof(header)); !read) return fail(read.error());
  // The magic is checked before the length is trusted.
  if (std::string_view(header, MAGIC.size()) != MAGIC) return fail("not an IPC packet");
  std::uint32_t length = 0;
  SwayPacket packet;
  std::memcpy(&length, header + MAGIC.size(), sizeof(length));
  std::memcpy(&packet.type, header + MAGIC.size() + sizeof(length), sizeof(packet.type));
  // The length is checked before any allocation, so a stream out of step cannot make the code
  // reserve gigabytes.
  if (length > MAX_PAYLOAD) return fail("IPC packet too large");
  packet.payload.resize(length);
  if (auto read = read_exactly(fd_, packet.payload.data(), length); !read) return fail(read.error());
  return packet;
}

}  // namespace pelto::services::linux
