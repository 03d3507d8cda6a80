#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace pelto::testing {

// A TCP relay on 127.0.0.1 in front of a local port, standing for the network between a client and its
// server. Frozen, it keeps every connection open and accepts new ones but passes no byte on, as a connection
// that died half-open looks from both ends; released, it passes on what waited and everything after.
class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }
  void release() { frozen_ = false; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  void serve();

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace pelto::testing
