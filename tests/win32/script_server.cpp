/*
 * Plays the remote end of a network serial port on a thread of its own, talking to one client at a
 * time. Run() polls a stop eventfd, the listening socket and the current connection; it greets a
 * new client through Serve() and passes received bytes through the Telnet parser to OnItem(),
 * which records requests and answers them. Meanwhile the test's thread reads the records, alters
 * the replies and sends on or ends the connection. The mutex mu_ guards what both threads touch,
 * and changed_ wakes a test waiting for a request or for the end of a connection.
 */
#include "tests/win32/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace gurivo::test {

namespace tn = win32::detail::telnet;

namespace {

// Appends byte by byte, so a zero such as option BINARY stays in the string instead of ending it.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Repeats because send() may take part of the bytes. MSG_NOSIGNAL turns a vanished client into an
// error instead of a SIGPIPE that would kill the test program; the unsent rest is then dropped
// without a report.
void SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ScriptServer::ScriptServer(Mode mode, bool ipv6, int port) : mode_(mode), ipv6_(ipv6) {
  listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a fixed port be bound again while connections of an earlier server on it are still in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(static_cast<std::uint16_t>(port));
  auto* address = ipv6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a);
  socklen_t len = ipv6 ? sizeof a6 : sizeof a;
  // getsockname() writes into the same structure that bind() read, so a requested port 0 is
  // replaced there by the port the system chose. If a step fails, port_ stays 0.
  if (bind(listen_fd_, address, len) == 0 && listen(listen_fd_, 4) == 0 &&
      getsockname(listen_fd_, address, &len) == 0)
    port_ = ntohs(ipv6 ? a6.sin6_port : a.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since Run() uses both descriptors from its first round.
  thread_ = std::thread([this] { Run(); });
}

ScriptServer::~ScriptServer() {
  const std::uint64_t one = 1;
  // Makes the stop descriptor readable, which ends a poll() that has no timeout. The descriptors
  // are closed after the join, when Run() can no longer be using them.
  [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  thread_.join();
  std::lock_guard lock(mu_);
  if (conn_fd_ >= 0) close(conn_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  close(stop_fd_);
}

std::string ScriptServer::Name() const {
  return std::string(ipv6_ ? "rfc2217://[::1]:" : "rfc2217://127.0.0.1:") + std::to_string(port_);
}

std::vector<ScriptServer::Request> ScriptServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool ScriptServer::WaitForRequests(const std::vector<Request>& want, std::size_t from,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // The size test comes first because it keeps the iterator range valid. With from 2 and two
    // wanted requests, at least four must be recorded, and entries 2 and 3 are compared; later
    // ones don't matter.
    return requests_.size() >= from + want.size() &&
           std::equal(want.begin(), want.end(), requests_.begin() + static_cast<long>(from));
  });
}

int ScriptServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool ScriptServer::ClientClosed() const {
  std::lock_guard lock(mu_);
  return client_closed_;
}

bool ScriptServer::WaitClientClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return client_closed_; });
}

void ScriptServer::Mute(bool on) {
  std::lock_guard lock(mu_);
  mute_ = on;
}

void ScriptServer::AnswerControl(std::uint8_t asked, std::uint8_t answer) {
  // An asked value of 0 switches the replacement off, as OnItem() checks. The request is still
  // recorded with the value the client sent.
  std::lock_guard lock(mu_);
  answer_asked_ = asked;
  answer_with_ = answer;
}

void ScriptServer::Send(const std::string& bytes) {
  // Held during the whole send, so that Run() can't close the descriptor in the middle of it.
  std::lock_guard lock(mu_);
  if (conn_fd_ >= 0) SendAll(conn_fd_, bytes);
}

void ScriptServer::Notify(std::uint8_t server_code, std::uint8_t value) {
  Send(tn::SetByte(server_code, value));
}

void ScriptServer::Close() {
  std::lock_guard lock(mu_);
  // Leaves the descriptor open: Run() then reads an end of stream, closes it and sets
  // client_closed_, just as when the client ends the connection.
  if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
}

void ScriptServer::Reset() {
  std::lock_guard lock(mu_);
  if (conn_fd_ < 0) return;
  // Lingering for zero seconds makes close() abort the connection with a reset instead of a normal
  // end of stream.
  const linger hard{1, 0};
  setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(conn_fd_);
  conn_fd_ = -1;
}

void ScriptServer::StopListening() {
  std::lock_guard lock(mu_);
  shutdown(listen_fd_, SHUT_RDWR);
}

void ScriptServer::Run() {
  // Kept between reads, so a command split over two of them is still recognised; each new
  // connection gets a fresh one.
  tn::Parser parser;
  for (;;) {
    int conn = -1;
    {
      std::lock_guard lock(mu_);
      conn = conn_fd_;
    }
    // poll() skips a negative descriptor, so conn may be -1 here.
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {conn, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(mu_);
        if (conn_fd_ >= 0) close(conn_fd_);
        conn_fd_ = fd;
        ++connections_;
        client_closed_ = false;
        parser = tn::Parser{};
        changed_.notify_all();
      }
      if (fd >= 0) Serve(fd);
      // conn still names the previous connection, which was closed above if there was one, so the
      // round starts over.
      continue;
    }
    // Marks the listening socket as finished for the sleep below; the array is built anew in each
    // round.
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) fds[1].fd = -1;
    if (conn >= 0 && fds[2].revents) {
      std::uint8_t buf[4096];
      const ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        std::lock_guard lock(mu_);
        client_closed_ = true;
        // Reset() may have closed the connection since the copy was taken, and it must not be
        // closed twice.
        if (conn_fd_ == conn) {
          close(conn_fd_);
          conn_fd_ = -1;
        }
        changed_.notify_all();
        continue;
      }
      parser.Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                  [&](const tn::Item& item) { OnItem(conn, item); });
    }
    // A shut-down listening socket makes poll() return at once, so without a connection this pause
    // keeps the loop from spinning.
    if (fds[1].fd < 0 && conn < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the server says when a client connects.
void ScriptServer::Serve(int fd) {
  switch (mode_) {
    case Mode::Silent:
      return;
    case Mode::Text:
      SendAll(fd, "login: ");
      return;
    default:
      // ser2net's greeting, unprompted.
      SendAll(fd, Bytes({tn::kIac, tn::kWill, tn::kSuppressGoAhead, tn::kIac, tn::kWill, 1,
                         tn::kIac, tn::kDont, 1, tn::kIac, tn::kDo, tn::kBinary, tn::kIac,
                         tn::kWill, tn::kBinary}));
      if (mode_ != Mode::RefuseComPort) SendAll(fd, Bytes({tn::kIac, tn::kDo, tn::kComPort}));
      if (mode_ == Mode::InUse) {
        SendAll(fd, "Port already in use\r\n");
        // Ends the sending side alone. Run() goes on reading, as closing with unread input could
        // cause a reset that costs the client the text.
        shutdown(fd, SHUT_WR);
      }
      return;
  }
}

void ScriptServer::OnItem(int fd, const tn::Item& item) {
  if (item.kind == tn::Item::Option) {
    if (mode_ == Mode::RefuseComPort && item.verb == tn::kWill && item.option == tn::kComPort)
      SendAll(fd, Bytes({tn::kIac, tn::kDont, tn::kComPort}));
    return;
  }
  // A COM-PORT-OPTION payload starts with its command byte, so an empty one holds no request.
  if (item.kind != tn::Item::Subnegotiation || item.option != tn::kComPort || item.size < 1) return;
  Request r{item.payload[0], 0};
  tn::AnswerValue(item, &r.value);
  bool answer = false;
  std::uint8_t with = static_cast<std::uint8_t>(r.value);
  {
    std::lock_guard lock(mu_);
    // Recorded before the decision to answer, so a test can wait for a request that gets no reply.
    requests_.push_back(r);
    changed_.notify_all();
    answer = !mute_ && mode_ == Mode::Rfc2217;
    if (r.command == tn::kSetControl && r.value == answer_asked_ && answer_asked_ != 0)
      with = answer_with_;
  }
  if (!answer) return;
  if (r.command == tn::kSetBaudrate) {
    // Rate 0 asks for the current rate in RFC 2217, so a fixed 9600 stands for it.
    const std::uint32_t rate = r.value == 0 ? 9600 : r.value;
    // High byte first: 9600 is 0x2580 and becomes 0, 0, 0x25, 0x80.
    const std::uint8_t v[4] = {
        static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
        static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
    SendAll(fd, tn::ComPortRequest(tn::kSetBaudrate + tn::kServerCode, v));
  } else {
    // The reply's code is the request's own plus kServerCode, and it carries a single value byte.
    SendAll(fd, tn::SetByte(r.command + tn::kServerCode, with));
  }
}

}  // namespace gurivo::test
