// A TCP relay to the test's X server, standing in for a remote display's network link: it listens
// on 127.0.0.1 at a display's port (6000 + N), forwards each connection to the server's local
// socket, counts the bytes each way and can hold them to a link's rate. A buffering relay takes
// whatever each side sends at once, however much, and passes it on at the link's rate, as ssh's
// forwarding does: the sender never waits on the link, and its bytes queue in the relay instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gurivo::e2e {

class Relay {
 public:
  // Relays to the server at `display_name` (":N"); `bytes_per_second` 0 means as fast as it
  // goes. Null with the reason when no port can be had.
  static std::unique_ptr<Relay> Start(const std::string& display_name,
                                      std::int64_t bytes_per_second, std::string* why_not) {
    return Start(display_name, bytes_per_second, false, why_not);
  }
  static std::unique_ptr<Relay> Start(const std::string& display_name,
                                      std::int64_t bytes_per_second, bool buffering,
                                      std::string* why_not);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "127.0.0.1:M": the display a client reaches the server through.
  const std::string& display_name() const { return display_name_; }
  std::int64_t to_server() const { return to_server_.load(); }  // bytes clients sent
  std::int64_t to_client() const { return to_client_.load(); }  // bytes the server sent
  // CLOCK_MONOTONIC when the first client connected, in ns; 0 before.
  std::int64_t first_connected_ns() const { return first_connected_ns_.load(); }

 private:
  Relay() = default;
  void Accept();
  void Pump(int from, int to, std::atomic<std::int64_t>& count);
  // Pump for a buffering relay: reads `from` as fast as it sends, passes it on at the rate.
  void Buffer(int from, int to, std::atomic<std::int64_t>& count);

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string server_socket_, display_name_;
  std::int64_t rate_ = 0;
  bool buffering_ = false;
  std::atomic<bool> stopping_{false};  // what is still queued is dropped
  std::atomic<std::int64_t> to_server_{0}, to_client_{0}, first_connected_ns_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gurivo::e2e
