#include "testing/black_hole.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace gurivo::test {
namespace {

// The loopback address of that family, on `port`.
socklen_t Loopback(bool ipv6, int port, sockaddr_storage* s) {
  *s = {};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(s);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  return sizeof *a;
}

// Whether a non-blocking connect to `a` gets an answer (accepted or refused) within `ms`.
bool Answered(const sockaddr_storage& a, socklen_t length, int ms) {
  const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0;
  if (!answered && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    answered = poll(&p, 1, ms) != 0;
  } else {
    answered = true;
  }
  close(fd);
  return answered;
}

}  // namespace

BlackHole::BlackHole(bool ipv6, int port) {
  sockaddr_storage a{};
  socklen_t length = Loopback(ipv6, port, &a);
  listener_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return;
  filler_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&a), length) != 0) return;
  if (Answered(a, length, 200)) return;
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

BlackHole::~BlackHole() {
  Close();
}

void BlackHole::Close() {
  if (listener_ >= 0) close(listener_);
  if (filler_ >= 0) close(filler_);
  listener_ = filler_ = -1;
}

}  // namespace gurivo::test
