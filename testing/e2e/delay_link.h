// A network link with delay, on loopback: listens on 127.0.0.1 at a port of its own and carries
// each connection to a TCP port on 127.0.0.1, holding every byte `delay` in each direction before
// passing it on (so a round trip costs twice the delay). An end that closes is passed on after the
// same delay. For tests and benchmarks of a network serial port over a slow link; nothing else is
// ever connected to.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gurivo::e2e {

class DelayLink {
 public:
  // Null, with the reason, when it cannot listen.
  static std::unique_ptr<DelayLink> Start(int target_port, std::chrono::milliseconds delay,
                                          std::string* why_not);
  ~DelayLink();  // closes every connection
  DelayLink(const DelayLink&) = delete;
  DelayLink& operator=(const DelayLink&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }  // accepted so far
  // A link that dies without a word (a cable pulled between two routers): from now on nothing is
  // read or passed on either way, and the connections stay open. Resume() carries on.
  void Stall() { stalled_ = true; }
  void Resume() { stalled_ = false; }

 private:
  DelayLink() = default;
  void Accept();
  void Carry(int from, int to);

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0, target_ = 0;
  std::chrono::milliseconds delay_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gurivo::e2e
