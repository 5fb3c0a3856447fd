/*
 * Forwards TCP connections on a loopback display port to the X server's Unix socket, at full speed
 * or held to a rate. Start binds a port and starts the acceptor thread; for each connection,
 * Accept opens a matching server socket and starts one thread per direction, running Pump or
 * Buffer. These threads add to the shared byte counters, and their sockets stay open until the
 * destructor. That stops the acceptor first, then wakes the forwarding threads, joins them and
 * closes the descriptors.
 */
#include "testing/e2e/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <vector>

#include "testing/e2e/wait.h"

namespace gurivo::e2e {

std::unique_ptr<Relay> Relay::Start(const std::string& display_name, std::int64_t bytes_per_second,
                                    bool buffering, std::string* why_not) {
  std::unique_ptr<Relay> relay(new Relay);
  relay->rate_ = bytes_per_second;
  // Buffer divides by the rate, so it needs a positive one; without a rate, Pump does the work.
  relay->buffering_ = buffering && bytes_per_second > 0;
  // The first character, the colon, is dropped: ":5" gives "/tmp/.X11-unix/X5".
  relay->server_socket_ = "/tmp/.X11-unix/X" + display_name.substr(1);
  relay->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (relay->listener_ < 0 || pipe2(relay->stop_, O_CLOEXEC) != 0) {
    *why_not = "cannot make the relay's sockets";
    return nullptr;
  }
  const int on = 1;
  setsockopt(relay->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A display number well above the private servers' (which count up from 0) that is free.
  for (int display = 150; display < 900; ++display) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(std::uint16_t(6000 + display));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(relay->listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        listen(relay->listener_, 8) == 0) {
      relay->display_name_ = "127.0.0.1:" + std::to_string(display);
      break;
    }
  }
  if (relay->display_name_.empty()) {
    *why_not = "no free TCP port for the relay";
    return nullptr;
  }
  // Started last, when the fields the thread reads are set. The raw pointer stays good because the
  // object does not move with its unique_ptr, and the destructor joins the thread.
  relay->acceptor_ = std::thread([r = relay.get()] { r->Accept(); });
  return relay;
}

Relay::~Relay() {
  // Set before the joins, so that Buffer threads drop their queues instead of sending them out at
  // the link's rate.
  stopping_ = true;
  if (stop_[1] >= 0) {
    const char byte = 0;
    (void)!write(stop_[1], &byte, 1);
  }
  // After this join nothing adds to `sockets_` or `threads_`, so the loops below can walk them
  // without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A shutdown makes blocked reads and writes return but keeps the descriptor numbers taken, so
    // no thread can touch a reused number before it is joined.
    for (int s : sockets_) shutdown(s, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int s : sockets_) close(s);
  for (int fd : {listener_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

void Relay::Accept() {
  for (;;) {
    // The second entry is the stop pipe: its byte ends a wait that has no timeout.
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::int64_t none = 0;
    // The exchange succeeds only while the value is still 0, so later connections leave the first
    // time alone.
    first_connected_ns_.compare_exchange_strong(none, MonotonicNs());
    const int on = 1;
    // Otherwise TCP may hold small writes back to merge them, adding delays that are not the
    // link's.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, server_socket_.c_str(), sizeof at.sun_path - 1);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    if (buffering_) {
      threads_.emplace_back([this, client, server] { Buffer(client, server, to_server_); });
      threads_.emplace_back([this, client, server] { Buffer(server, client, to_client_); });
    } else {
      threads_.emplace_back([this, client, server] { Pump(client, server, to_server_); });
      threads_.emplace_back([this, client, server] { Pump(server, client, to_client_); });
    }
  }
}

// Copies `from` to `to` until either closes; with a rate, each chunk leaves no sooner than the
// link would have carried it.
void Relay::Pump(int from, int to, std::atomic<std::int64_t>& count) {
  using Clock = std::chrono::steady_clock;
  // The moment the link will have finished carrying everything read so far.
  auto link_free = Clock::now();
  // As large as the upper bound on `chunk`, so a read cannot overrun it.
  char buffer[4096];
  // Small chunks on a slow link, so that the rate holds over short stretches too.
  const std::size_t chunk =
      rate_ > 0 ? std::size_t(std::max<std::int64_t>(64, std::min<std::int64_t>(4096, rate_ / 100)))
                : sizeof buffer;
  for (;;) {
    const ssize_t n = read(from, buffer, chunk);
    if (n <= 0) break;
    if (rate_ > 0) {
      // The link's own clock: a sleep that ends late does not slow the next chunk, and only a
      // link left idle (nothing to carry for a while) starts again from now.
      const auto now = Clock::now();
      if (now - link_free > std::chrono::milliseconds(20)) link_free = now;
      // At 100'000 bytes/s a full chunk is 1000 bytes and moves this time on by 10 ms.
      link_free += std::chrono::nanoseconds(std::int64_t(n) * 1'000'000'000 / rate_);
      std::this_thread::sleep_until(link_free);
    }
    // A write may take only part of the data.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buffer + done, std::size_t(n - done));
      if (w <= 0) {
        shutdown(from, SHUT_RDWR);
        return;
      }
      done += w;
    }
    count += n;
  }
  // Passes on the end of input only; the other direction can still carry replies.
  shutdown(to, SHUT_WR);
}

}  // namespace gurivo::e2e

namespace gurivo::e2e {

// One thread reads into a queue with no limit; this one passes the queue on at the link's rate.
// `count` counts bytes as they leave the relay.
void Relay::Buffer(int from, int to, std::atomic<std::int64_t>& count) {
  using Clock = std::chrono::steady_clock;
  // The reader thread uses these locals by reference, so it has to be joined before this function
  // returns.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::vector<char>> queue;
  bool closed = false;
  std::thread reader([&] {
    for (;;) {
      std::vector<char> chunk(65536);
      // Read without the lock, so a blocked read does not keep the sender loop from the queue.
      const ssize_t n = read(from, chunk.data(), chunk.size());
      std::lock_guard<std::mutex> lock(mutex);
      if (n <= 0) {
        closed = true;
        arrived.notify_one();
        return;
      }
      chunk.resize(std::size_t(n));
      queue.push_back(std::move(chunk));
      arrived.notify_one();
    }
  });
  // About 10 ms of traffic, kept within 64 to 4096 bytes: 100 bytes at 10'000 bytes/s.
  const std::size_t piece =
      std::size_t(std::max<std::int64_t>(64, std::min<std::int64_t>(4096, rate_ / 100)));
  auto link_free = Clock::now();
  bool failed = false;
  for (;;) {
    std::vector<char> chunk;
    {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait(lock, [&] { return closed || !queue.empty(); });
      // An empty queue here means `closed`, so whatever arrived before the close has been sent.
      if (queue.empty()) break;
      chunk = std::move(queue.front());
      queue.pop_front();
    }
    for (std::size_t at = 0; at < chunk.size() && !failed;) {
      // Checked for each piece, because a long queue on a slow link would hold up the destructor:
      // 1'000'000 bytes at 10'000 bytes/s take 100 s.
      if (stopping_) {
        failed = true;
        break;
      }
      const std::size_t n = std::min(piece, chunk.size() - at);
      const auto now = Clock::now();
      if (now - link_free > std::chrono::milliseconds(20)) link_free = now;
      link_free += std::chrono::nanoseconds(std::int64_t(n) * 1'000'000'000 / rate_);
      std::this_thread::sleep_until(link_free);
      for (std::size_t done = 0; done < n;) {
        const ssize_t w = write(to, chunk.data() + at + done, n - done);
        if (w <= 0) {
          failed = true;
          break;
        }
        done += std::size_t(w);
      }
      count += std::int64_t(n);
      at += n;
    }
    if (failed) break;
  }
  // After a failure both sockets are shut down, which also ends the reader's blocked read; without
  // that the join below could wait forever.
  shutdown(failed ? from : to, failed ? SHUT_RDWR : SHUT_WR);
  if (failed) shutdown(to, SHUT_RDWR);
  reader.join();
}

}  // namespace gurivo::e2e
