#include "testing/e2e/delay_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace gurivo::e2e {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  return a;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<DelayLink> DelayLink::Start(int target_port, std::chrono::milliseconds delay,
                                            std::string* why_not) {
  std::unique_ptr<DelayLink> link(new DelayLink());
  link->target_ = target_port;
  link->delay_ = delay;
  link->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t size = sizeof a;
  if (link->listener_ < 0 ||
      bind(link->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(link->listener_, 8) != 0 ||
      getsockname(link->listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
      pipe2(link->stop_, O_CLOEXEC) != 0) {
    if (why_not) *why_not = std::string("cannot listen on loopback: ") + std::strerror(errno);
    return nullptr;
  }
  link->port_ = ntohs(a.sin_port);
  link->acceptor_ = std::thread([l = link.get()] { l->Accept(); });
  return link;
}

DelayLink::~DelayLink() {
  if (stop_[1] >= 0) close(stop_[1]);  // every thread's poll sees the hangup
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int fd : sockets_) close(fd);
  for (int fd : {listener_, stop_[0]})
    if (fd >= 0) close(fd);
}

void DelayLink::Accept() {
  for (;;) {
    pollfd p[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(target_);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      close(client);  // as a refused connection, one round trip late
      if (server >= 0) close(server);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    ++connections_;
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    threads_.emplace_back([this, client, server] { Carry(client, server); });
    threads_.emplace_back([this, client, server] { Carry(server, client); });
  }
}

// Reads what `from` sends and writes it to `to` once it is `delay_` old; the end of `from` reaches
// `to` as a shutdown after the same delay, and a failed write ends both directions.
void DelayLink::Carry(int from, int to) {
  std::deque<std::pair<Clock::time_point, std::string>> held;
  bool open = true;
  Clock::time_point closed_at{};
  for (;;) {
    if (stalled_) {
      pollfd p{stop_[0], POLLIN, 0};
      if (poll(&p, 1, 10) > 0) return;
      continue;
    }
    const auto now = Clock::now();
    while (!held.empty() && held.front().first <= now) {
      if (!WriteAll(to, held.front().second)) {
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
        return;
      }
      held.pop_front();
    }
    if (!open && held.empty()) {
      if (now >= closed_at) {
        shutdown(to, SHUT_WR);
        return;
      }
    }
    int timeout = 50;  // looks at stalled_ now and then
    const auto next =
        !held.empty() ? held.front().first : (!open ? closed_at : Clock::time_point{});
    if (!held.empty() || !open)
      timeout =
          std::min(timeout, int(std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    pollfd p[2] = {{stop_[0], POLLIN, 0}, {from, short(open ? POLLIN : 0), 0}};
    if (poll(p, 2, timeout) < 0 && errno != EINTR) return;
    if (p[0].revents != 0) return;
    if (open && p[1].revents != 0) {
      char buffer[16384];
      const ssize_t n = recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        held.emplace_back(Clock::now() + delay_, std::string(buffer, std::size_t(n)));
      } else {  // the end, or a reset: passed on as the end, after the delay
        open = false;
        closed_at = Clock::now() + delay_;
      }
    }
  }
}

}  // namespace gurivo::e2e
