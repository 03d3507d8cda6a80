/*
 * Relays TCP on loopback: one thread accepts on a port the kernel picks, opens a matching
 * connection to the target for each client, and copies bytes both ways with poll. Freezing only
 * leaves the pairs out of the poll set, so bytes wait in kernel buffers and flow again on release.
 * The test thread and the relay thread share only the atomic flags and the counter. The destructor
 * sets stop_ and joins, which takes at most about one poll interval.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace pelto::testing {
namespace {

// Bounds how long serve takes to notice stop_ or a change of frozen_.
constexpr int POLL_MS = 10;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  // Returns -1 both when no socket can be made and when connect fails, closing the socket in the
  // second case.
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Writes the whole buffer; false when the peer has gone.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
    // test. A return of 0 also counts as gone.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Pair {
  int client = -1;
  int server = -1;
};

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 makes the kernel choose a free port, and getsockname then reads which one it chose.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the relay cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, once port_ and listener_ are set.
  thread_ = std::thread([this] { serve(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  // Joining before the listener is closed keeps serve from polling a closed descriptor.
  thread_.join();
  close(listener_);
}

void TcpRelay::serve() {
  std::vector<Pair> pairs;
  char buffer[16384];
  while (!stop_) {
    // frozen_ is read once per round, so the layout of `waiting` and polled_pairs agree.
    const bool relaying = !frozen_;
    std::vector<pollfd> waiting{{listener_, POLLIN, 0}};
    if (relaying) {
      for (const auto& pair : pairs) {
        waiting.push_back({pair.client, POLLIN, 0});
        waiting.push_back({pair.server, POLLIN, 0});
      }
    }
    const std::size_t polled_pairs = relaying ? pairs.size() : 0;
    // On a timeout or an error, the loop only rechecks stop_.
    if (poll(waiting.data(), waiting.size(), POLL_MS) <= 0) continue;
    if (waiting[0].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // If the target refuses, the client is closed at once and is not counted.
        const int server = connect_to(target_port_);
        if (server < 0) {
          close(client);
        } else {
          pairs.push_back({client, server});
          ++accepted_;
        }
      }
    }
    // Pairs beyond polled_pairs were accepted this round, or while frozen, and carry over
    // unchecked. For example, with 3 pairs polled and 1 accepted, open starts with the 4th.
    std::vector<Pair> open(pairs.begin() + static_cast<std::ptrdiff_t>(polled_pairs), pairs.end());
    for (std::size_t i = 0; i < polled_pairs; ++i) {
      bool alive = true;
      const int ends[2] = {pairs[i].client, pairs[i].server};
      for (int side = 0; side < 2 && alive; ++side) {
        // Entries follow push order: pair i, side s sits at 1+2i+s, so pair 1's server end is
        // waiting[4]. POLLHUP and POLLERR are included so that a closed end is read and its pair
        // is dropped.
        if ((waiting[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = recv(ends[side], buffer, sizeof buffer, 0);
        // One recv per ready side per round. A failure in either direction closes both ends of the
        // pair.
        alive = n > 0 && send_all(ends[1 - side], buffer, static_cast<std::size_t>(n));
      }
      if (alive) {
        open.push_back(pairs[i]);
      } else {
        close(pairs[i].client);
        close(pairs[i].server);
      }
    }
    pairs = std::move(open);
  }
  for (const auto& pair : pairs) {
    close(pair.client);
    close(pair.server);
  }
}

}  // namespace pelto::testing
