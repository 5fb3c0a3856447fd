// A loopback address where a connection goes unanswered, as it does to a host that is switched
// off or behind a firewall that drops: a socket listening with no room in its accept queue (backlog
// 0, taken by one connection of its own that is never accepted), so the kernel drops every further
// SYN and a client's connect waits until it gives up. No privilege is needed.
#pragma once

namespace gurivo::test {

class BlackHole {
 public:
  // On 127.0.0.1, or with `ipv6` on ::1; on `port`, or a free one when 0. port() is 0 when it
  // cannot be made here, or a connection to it was seen to be answered after all.
  explicit BlackHole(bool ipv6 = false, int port = 0);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int port() const { return port_; }
  // Stops listening: the port is free for a server, and a client's next SYN finds it.
  void Close();

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace gurivo::test
