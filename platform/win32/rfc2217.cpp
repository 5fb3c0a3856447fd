#include "platform/win32/rfc2217.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/line_drop.h"
#include "platform/win32/telnet.h"

namespace win32::detail {

namespace tn = telnet;
using Clock = std::chrono::steady_clock;

namespace {

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The open's bound, as failure lines give it.
static_assert(kOpenMs % 1000 == 0, "failure lines give the open's bound in whole seconds");
std::string OpenTime() {
  return std::to_string(kOpenMs / 1000) + " s";
}

std::string SystemMessage(int error) {
  return std::system_category().message(error);
}

// An open that failed: the Win32 error CreateFileA reports, and the line's reason.
Opened Failed(const std::string& name, DWORD win32_error, std::string reason, int error = 0) {
  Opened r;
  r.path = name;
  r.error = error;
  r.win32_error = win32_error;
  r.reason = std::move(reason);
  return r;
}

// Name resolution before `deadline`. getaddrinfo has no timeout of its own, so it runs on a thread
// of its own that the caller stops waiting for; a late answer is freed by that thread.
struct Resolution {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int status = 0;
  addrinfo* result = nullptr;
};

int Resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
            std::vector<SocketAddress>* out, bool* timed_out) {
  auto r = std::make_shared<Resolution>();
  std::thread([r, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    std::lock_guard lock(r->mu);
    if (r->abandoned) {
      if (result != nullptr) freeaddrinfo(result);
      return;
    }
    r->status = status;
    r->result = result;
    r->done = true;
    r->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(r->mu);
  if (!r->done_cv.wait_until(lock, deadline, [&] { return r->done; })) {
    r->abandoned = true;
    *timed_out = true;
    return 0;
  }
  if (r->status != 0) return r->status;
  for (addrinfo* a = r->result; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.address, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out->push_back(s);
  }
  freeaddrinfo(r->result);
  return 0;
}

// Starts connecting to `a`: 1 when connected at once (*fd set), 0 when under way (*fd set), -1
// when it failed (*error set).
int StartConnect(const SocketAddress& a, int* fd, int* error) {
  *fd = socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (*fd < 0) {
    *error = errno;
    return -1;
  }
  if (connect(*fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) return 1;
  if (errno == EINPROGRESS) return 0;
  *error = errno;
  close(*fd);
  *fd = -1;
  return -1;
}

// Requests are small and each wants its answer at once; a dead link is found within seconds.
void SetConnectionOptions(int fd) {
  const int on = 1, idle = 2, interval = 1, count = 3;
  const unsigned user_timeout_ms = 5000;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// The errno every call returns once the connection is lost (IsRemoval), and the one of a request
// the server left unanswered.
constexpr int kLost = ECONNRESET;
constexpr int kUnanswered = ETIMEDOUT;

// What ser2net sends a second client before it closes the connection.
constexpr std::string_view kInUse = "Port already in use";

// A request waiting for the server's answer.
struct Pending {
  std::uint8_t command;  // the client's code
  std::uint8_t value;    // SET-CONTROL's value (0 for the others)
  Clock::time_point deadline;
  bool settings;  // one of SetCommState's, which it waits for
};

// Which requests one SET-CONTROL answer can belong to: the same group of values.
int ControlGroup(std::uint8_t value) {
  if (value <= tn::kHardwareFlowControl) return 0;
  if (value <= tn::kBreakOff) return 1;
  if (value <= tn::kDtrOff) return 2;
  if (value <= tn::kRtsOff) return 3;
  return 4;
}

const char* RequestWords(const Pending& p) {
  if (p.command != tn::kSetControl) return "a request to configure the port";
  switch (p.value) {
    case tn::kDtrOn:
      return "a request to raise DTR";
    case tn::kDtrOff:
      return "a request to drop DTR";
    case tn::kRtsOn:
      return "a request to raise RTS";
    case tn::kRtsOff:
      return "a request to drop RTS";
    case tn::kBreakOn:
    case tn::kBreakOff:
      return "a request to change the break";
    default:
      return "a request to set the flow control";
  }
}

void DropNetworkLines(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

constexpr std::size_t kMaxPending = 256;      // answers tracked at once; more are sent untracked
constexpr std::size_t kMaxOutput = 1 << 16;   // bytes the server has not taken yet
constexpr std::size_t kMaxOpeningText = 128;  // data bytes kept while opening

class Rfc2217Device final : public Device {
 public:
  Rfc2217Device(int sock, std::string where) : sock_(sock), where_(std::move(where)) {
    notify_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    drop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Rfc2217Device() override {
    Close();
    if (notify_fd_ >= 0) close(notify_fd_);
    if (drop_fd_ >= 0) close(drop_fd_);
  }
  Rfc2217Device(const Rfc2217Device&) = delete;
  Rfc2217Device& operator=(const Rfc2217Device&) = delete;

  // Negotiates on the calling thread (CreateFileA's) until `deadline`: true when the server
  // answered the rate query; else false, with the failure's Win32 error and reason.
  bool Negotiate(Clock::time_point deadline, DWORD* win32_error, std::string* reason, int* error) {
    if (notify_fd_ < 0 || drop_fd_ < 0) {
      *error = errno;
      *win32_error = Win32ErrorFromErrno(*error);
      *reason = SystemMessage(*error);
      return false;
    }
    std::unique_lock lock(mu_);
    QueueLocked(tn::Negotiation::Start());
    bool asked = false;
    for (;;) {
      if (!asked && negotiation_.ComPortAccepted()) {
        asked = true;
        QueueLocked(tn::SetBaudrate(0));
      }
      if (asked && rate_ != 0) break;
      if (negotiation_.ComPortRefused()) {
        *win32_error = ERROR_NOT_SUPPORTED;
        *reason = "the server at " + where_ + " refuses RFC 2217 serial port control";
        return false;
      }
      if (lost_) {
        DrainLocked();
        if (opening_text_.find(kInUse) != std::string::npos) {
          *error = EBUSY;
          *win32_error = ERROR_ACCESS_DENIED;
          *reason = "held by another program";
        } else {
          *win32_error = ERROR_NOT_SUPPORTED;
          *reason = asked ? "the server at " + where_ + " closed the connection while opening"
                          : "the server at " + where_ +
                                " closed the connection without offering RFC 2217 serial port "
                                "control";
        }
        return false;
      }
      const int left = MsLeft(deadline);
      if (left == 0) {
        *win32_error = ERROR_NOT_SUPPORTED;
        *reason = asked ? "the server at " + where_ + " did not answer within " + OpenTime()
                        : "no RFC 2217 server at " + where_ + ": it did not negotiate within " +
                              OpenTime();
        return false;
      }
      lock.unlock();
      pollfd p{sock_, static_cast<short>(POLLIN | (output_pending_ ? POLLOUT : 0)), 0};
      const int n = poll(&p, 1, left);
      lock.lock();
      if (n > 0) Serve(p.revents);
    }
    opened_ = true;
    reader_ = std::thread([this] { Run(); });
    drop_ = LineDropSlot(DropNetworkLines, drop_fd_);
    if (!drop_.registered()) {
      lock.unlock();
      Close();
      *error = EMFILE;
      *win32_error = ERROR_TOO_MANY_OPEN_FILES;
      *reason = SystemMessage(EMFILE);
      return false;
    }
    return true;
  }

  void InitialDcb(DCB& dcb) override {
    dcb = DCB{};
    dcb.DCBlength = sizeof(DCB);
    dcb.Flags = DCB_fBinary;
    DcbSetDtrControl(dcb, DTR_CONTROL_ENABLE);  // the server's open raised both lines
    DcbSetRtsControl(dcb, RTS_CONTROL_ENABLE);
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.XonChar = 17;
    dcb.XoffChar = 19;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    std::lock_guard lock(mu_);
    dcb.BaudRate = rate_;
  }
  int Setup(DWORD /*in_queue*/, DWORD /*out_queue*/) override { return 0; }

  int ApplyDcb(const DCB& next) override {
    static constexpr std::uint8_t kParity[] = {1, 2, 3, 4, 5};  // NONE ODD EVEN MARK SPACE
    static constexpr std::uint8_t kStop[] = {1, 3, 2};          // ONE ONE5 TWO
    if (DcbRtsControl(next) == RTS_CONTROL_TOGGLE) return EINVAL;
    std::uint8_t flow = tn::kNoFlowControl;
    if (next.Flags & DCB_fOutxCtsFlow || DcbRtsControl(next) == RTS_CONTROL_HANDSHAKE)
      flow = tn::kHardwareFlowControl;
    else if (next.Flags & (DCB_fOutX | DCB_fInX))
      flow = tn::kXonXoffFlowControl;
    std::unique_lock lock(mu_);
    if (int e = UsableLocked()) return e;
    settings_answered_ = 0;
    rate_answer_ = 0;
    int e = RequestLocked(tn::kSetBaudrate, 0, tn::SetBaudrate(next.BaudRate), true);
    if (e == 0)
      e = RequestLocked(tn::kSetDatasize, 0, tn::SetByte(tn::kSetDatasize, next.ByteSize), true);
    if (e == 0)
      e = RequestLocked(tn::kSetParity, 0, tn::SetByte(tn::kSetParity, kParity[next.Parity]), true);
    if (e == 0)
      e = RequestLocked(tn::kSetStopsize, 0, tn::SetByte(tn::kSetStopsize, kStop[next.StopBits]),
                        true);
    if (e == 0) e = RequestLocked(tn::kSetControl, flow, tn::SetByte(tn::kSetControl, flow), true);
    if (e != 0) return e;
    // Waited for: a configure is rare, and its result is whether the server took the rate. (A
    // server on a pseudo-terminal answers CS8 and no parity whatever it was asked, so the size and
    // parity answers are not judged.)
    constexpr int kSettings = 5;
    answered_.wait_for(lock, std::chrono::milliseconds(kAnswerMs),
                       [&] { return lost_ || settings_answered_ >= kSettings; });
    if (lost_) return kLost;
    if (settings_answered_ < kSettings) {
      std::erase_if(pending_, [](const Pending& p) { return p.settings; });  // told now
      late_reason_ = "the server did not answer a request to configure the port within " +
                     std::to_string(kAnswerMs / 1000) + " s";
      return kUnanswered;
    }
    if (!WithinOnePercent(rate_answer_, next.BaudRate)) {
      refused_reason_ = "the server set " + std::to_string(rate_answer_) + " bit/s instead of " +
                        std::to_string(next.BaudRate);
      return EINVAL;
    }
    rate_ = rate_answer_;
    return 0;
  }

  int SetLine(Line line, bool level) override {
    std::lock_guard lock(mu_);
    if (int e = UsableLocked()) return e;
    const std::uint8_t value =
        line == Line::Dtr ? (level ? tn::kDtrOn : tn::kDtrOff) : (level ? tn::kRtsOn : tn::kRtsOff);
    return RequestLocked(tn::kSetControl, value, tn::SetByte(tn::kSetControl, value));
  }

  int Escape(DWORD code) override {
    if (code != SETBREAK && code != CLRBREAK) return ENOTTY;
    std::lock_guard lock(mu_);
    if (int e = UsableLocked()) return e;
    const std::uint8_t value = code == SETBREAK ? tn::kBreakOn : tn::kBreakOff;
    return RequestLocked(tn::kSetControl, value, tn::SetByte(tn::kSetControl, value));
  }

  int Purge(DWORD /*flags*/) override { return 0; }  // no bytes are kept to purge

  int Status(DWORD* errors, DWORD* events, DWORD* in_queue, DWORD* out_queue) override {
    std::lock_guard lock(mu_);
    if (lost_) return kLost;
    *errors |= errors_;
    *events |= events_;
    errors_ = 0;
    events_ = 0;
    *in_queue = 0;
    *out_queue = 0;
    return 0;
  }

  void SetWakeFd(int fd) override {
    std::lock_guard lock(mu_);
    wake_fd_ = fd;
  }
  Collected MaskChanged(DWORD /*mask*/) override { return Take(); }
  int WaitFd() const override { return -1; }  // the connection's thread wakes the wait
  short WaitEvents(DWORD /*mask*/) override { return 0; }
  Collected Collect(DWORD mask, short /*revents*/) override {
    Collected c = Take();
    c.events &= mask;
    return c;
  }

  int Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      closed_ = true;
      stop_ = true;
    }
    drop_.Release();
    DropNetworkLines(notify_fd_);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    if (opened_ && !lost_) {
      // The lines drop at close, as a tty's do; the server sees them before the end of stream.
      QueueLocked(tn::SetByte(tn::kSetControl, tn::kDtrOff) +
                  tn::SetByte(tn::kSetControl, tn::kRtsOff));
      shutdown(sock_, SHUT_WR);
    }
    close(sock_);
    sock_ = -1;
    return 0;
  }

  bool IsRemoval(int error) const override { return error == kLost; }

  std::string Reason(int error, DWORD win32_error, const std::string& /*path*/) const override {
    std::lock_guard lock(mu_);
    if (error == kLost || (error == 0 && win32_error == ERROR_GEN_FAILURE)) return lost_reason_;
    if (error == kUnanswered) return late_reason_;
    if (error == EINVAL && !refused_reason_.empty()) return refused_reason_;
    if (error == ENOTTY) return "not supported by the server";
    return FailureReason(error, win32_error, false, std::string());
  }

 private:
  // 0, or why no request can go now: the connection is lost, or an earlier request went
  // unanswered (told once, to this call).
  int UsableLocked() {
    if (lost_) return kLost;
    if (late_) {
      late_ = false;
      return kUnanswered;
    }
    refused_reason_.clear();
    return 0;
  }

  int RequestLocked(std::uint8_t command, std::uint8_t value, const std::string& bytes,
                    bool settings = false) {
    if (pending_.size() < kMaxPending)
      pending_.push_back(
          {command, value, Clock::now() + std::chrono::milliseconds(kAnswerMs), settings});
    QueueLocked(bytes);
    if (lost_) return kLost;
    KickLocked();  // the thread times the answer, and sends what the socket did not take
    return 0;
  }

  // Sends what it can now, without waiting; the rest waits for the connection's thread.
  void QueueLocked(const std::string& bytes) {
    if (lost_ || sock_ < 0) return;
    output_.append(bytes);
    if (output_.size() > kMaxOutput) {
      LoseLocked(0, "the server at " + where_ + " stopped taking requests");
      return;
    }
    FlushLocked();
  }

  void FlushLocked() {
    while (!output_.empty()) {
      const ssize_t n = send(sock_, output_.data(), output_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // A server that ended the connection makes the send fail before its end of stream is
          // read: the end is the reason then.
          const int e = errno;
          char peek = 0;
          const bool ended = e == EPIPE && recv(sock_, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
          LoseLocked(ended ? 0 : e, {});
        }
        break;
      }
      output_.erase(0, static_cast<std::size_t>(n));
    }
    output_pending_ = !output_.empty();
  }

  // The connection is gone: every later call fails with kLost, and the port's wait wakes.
  void LoseLocked(int error, std::string reason) {
    if (lost_) return;
    lost_ = true;
    if (reason.empty())
      reason = error == 0 ? "the server at " + where_ + " closed the connection"
                          : "the connection to " + where_ + " was lost: " + SystemMessage(error);
    lost_reason_ = std::move(reason);
    output_.clear();
    output_pending_ = false;
    WakePortLocked();
    answered_.notify_all();
  }

  void KickLocked() const {
    if (opened_) DropNetworkLines(notify_fd_);
  }

  void WakePortLocked() const {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

  Collected Take() {
    std::lock_guard lock(mu_);
    Collected c{events_, errors_, lost_};
    events_ = 0;
    errors_ = 0;
    return c;
  }

  // While opening, after a failed send: what the server sent before it closed (a refusal's text)
  // may still wait to be read.
  void DrainLocked() {
    std::uint8_t buf[4096];
    for (int i = 0; i < 4 && opening_text_.size() < kMaxOpeningText; ++i) {
      const ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      parser_.Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                   [&](const tn::Item& item) {
                     if (item.kind == tn::Item::Data) OnItemLocked(item);
                   });
    }
  }

  // What the socket reported, with mu_ held: reads and parses, sends what waits.
  void Serve(short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t buf[4096];
      const ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) {
        LoseLocked(0, {});
      } else if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) LoseLocked(errno, {});
      } else {
        parser_.Feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                     [&](const tn::Item& item) { OnItemLocked(item); });
      }
    }
    if ((revents & POLLOUT) && !lost_) FlushLocked();
  }

  void OnItemLocked(const tn::Item& item) {
    switch (item.kind) {
      case tn::Item::Data:
        // The device's bytes are not used; while opening, the first are kept for a refusal's text.
        if (!opened_)
          opening_text_.append(reinterpret_cast<const char*>(item.data.data()),
                               std::min(item.data.size(), kMaxOpeningText - opening_text_.size()));
        return;
      case tn::Item::Option: {
        const std::string answer = negotiation_.Answer(item.verb, item.option);
        if (!answer.empty()) QueueLocked(answer);
        if (opened_ && item.option == tn::kComPort && !negotiation_.ComPortAccepted())
          LoseLocked(0, "the server at " + where_ + " stopped serial port control");
        return;
      }
      case tn::Item::Subnegotiation:
        if (item.option == tn::kComPort && item.size >= 1) OnComPortLocked(item);
        return;
    }
  }

  void OnComPortLocked(const tn::Item& item) {
    const std::uint8_t code = item.payload[0];
    std::uint32_t value = 0;
    if (code < tn::kServerCode || !tn::AnswerValue(item, &value)) return;
    const std::uint8_t command = code - tn::kServerCode;
    switch (command) {
      case tn::kNotifyModemstate:
        OnModemStateLocked(static_cast<std::uint8_t>(value));
        return;
      case tn::kNotifyLinestate:
        OnLineStateLocked(static_cast<std::uint8_t>(value));
        return;
      case tn::kSetBaudrate:
        if (!opened_) {  // the answer to the query at open
          rate_ = value != 0 ? value : 9600;
          return;
        }
        rate_answer_ = value;
        break;
      case tn::kSetDatasize:
      case tn::kSetParity:
      case tn::kSetStopsize:
      case tn::kSetControl:
        break;
      default:
        return;
    }
    const auto same_kind = [&](const Pending& p) {
      return p.command == command &&
             (command != tn::kSetControl || ControlGroup(p.value) == ControlGroup(value));
    };
    const auto first = std::find_if(pending_.begin(), pending_.end(), same_kind);
    if (first == pending_.end()) return;
    const bool line =
        command == tn::kSetControl && ControlGroup(value) >= 2 && ControlGroup(value) <= 3;
    if (!line) {  // settings: answered in order
      if (first->settings) ++settings_answered_;
      pending_.erase(first);
      answered_.notify_all();
      return;
    }
    // A line's answer names the level the server set. It answers the oldest request for that
    // level, and the older requests for the line with it: ser2net leaves some unanswered when
    // another follows at once. An answer that no request asked for is a refusal.
    const auto match = std::find_if(
        first, pending_.end(), [&](const Pending& p) { return same_kind(p) && p.value == value; });
    if (match == pending_.end()) {
      late_ = true;
      late_reason_ = std::string("the server refused ") + RequestWords(*first);
      pending_.erase(first);
    } else {
      const auto end = std::remove_if(first, match + 1, same_kind);
      pending_.erase(end, match + 1);
    }
    answered_.notify_all();
  }

  void OnModemStateLocked(std::uint8_t state) {
    DWORD events = 0;
    const std::uint8_t changed = modem_known_ ? static_cast<std::uint8_t>(state ^ modem_) : 0;
    if ((state & tn::kDeltaCts) || (changed & tn::kCts)) events |= EV_CTS;
    if ((state & tn::kDeltaDsr) || (changed & tn::kDsr)) events |= EV_DSR;
    if ((state & tn::kDeltaRlsd) || (changed & tn::kRlsd)) events |= EV_RLSD;
    // One pulse is one ring: counted where RI rises, or where the server saw an edge between two
    // of its looks that left RI low both times. (ser2net sets the trailing-edge bit on the
    // rising edge too.)
    const bool was_ringing = modem_known_ && (modem_ & tn::kRing);
    const bool ringing = state & tn::kRing;
    if (modem_known_ ? (ringing && !was_ringing) ||
                           (!ringing && !was_ringing && (state & tn::kTrailingEdgeRing))
                     : (state & tn::kTrailingEdgeRing) != 0)
      events |= EV_RING;
    modem_ = state;
    modem_known_ = true;
    AddEventsLocked(events, 0);
  }

  void OnLineStateLocked(std::uint8_t state) {
    DWORD errors = 0;
    DWORD events = 0;
    if (state & tn::kBreakDetect) {
      errors |= CE_BREAK;
      events |= EV_BREAK;
    }
    if (state & tn::kFramingError) errors |= CE_FRAME;
    if (state & tn::kParityError) errors |= CE_RXPARITY;
    if (state & tn::kOverrunError) errors |= CE_OVERRUN;
    if (errors & (CE_FRAME | CE_RXPARITY | CE_OVERRUN)) events |= EV_ERR;
    AddEventsLocked(events, errors);
  }

  void AddEventsLocked(DWORD events, DWORD errors) {
    if (events == 0 && errors == 0) return;
    events_ |= events;
    errors_ |= errors;
    WakePortLocked();
  }

  // The connection's thread: reads and answers the server, sends what waits, drops the lines when
  // DropAllLines asks, and times the requests out.
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_ && !lost_) {
      int timeout = -1;
      if (!pending_.empty()) timeout = std::max(MsLeft(pending_.front().deadline), 0);
      pollfd fds[3] = {
          {sock_, static_cast<short>(POLLIN | (output_pending_ ? POLLOUT : 0)), 0},
          {notify_fd_, POLLIN, 0},
          {drop_fd_, POLLIN, 0},
      };
      lock.unlock();
      const int n = poll(fds, 3, timeout);
      lock.lock();
      if (stop_) break;
      if (n < 0) continue;
      std::uint64_t value = 0;
      if (fds[1].revents & POLLIN) [[maybe_unused]]
        ssize_t r = read(notify_fd_, &value, sizeof value);
      if (fds[2].revents & POLLIN) {
        [[maybe_unused]] ssize_t r = read(drop_fd_, &value, sizeof value);
        RequestLocked(tn::kSetControl, tn::kDtrOff, tn::SetByte(tn::kSetControl, tn::kDtrOff));
        RequestLocked(tn::kSetControl, tn::kRtsOff, tn::SetByte(tn::kSetControl, tn::kRtsOff));
      }
      if (fds[0].revents != 0) Serve(fds[0].revents);
      if (output_pending_ && !lost_) FlushLocked();
      // Requests past their time: the next call on the port says so.
      const Clock::time_point now = Clock::now();
      while (!pending_.empty() && pending_.front().deadline <= now) {
        if (!late_ && !pending_.front().settings) {  // SetCommState tells its own
          late_ = true;
          late_reason_ = std::string("the server did not answer ") +
                         RequestWords(pending_.front()) + " within " +
                         std::to_string(kAnswerMs / 1000) + " s";
        }
        pending_.pop_front();
        answered_.notify_all();
      }
    }
  }

  static bool WithinOnePercent(std::uint32_t actual, std::uint32_t wanted) {
    const double a = actual, w = wanted;
    return a >= w * 0.99 && a <= w * 1.01;
  }

  mutable std::mutex mu_;
  std::condition_variable answered_;
  int sock_;
  const std::string where_;  // HOST:PORT, for reasons
  int notify_fd_ = -1;       // wakes the connection's thread (output waiting, stop)
  int drop_fd_ = -1;         // DropAllLines writes it
  LineDropSlot drop_;
  std::thread reader_;
  // Guarded by mu_:
  bool opened_ = false;  // negotiated: the connection's thread runs
  bool stop_ = false;
  bool closed_ = false;
  bool lost_ = false;
  std::string lost_reason_;
  bool late_ = false;  // a request went unanswered or was refused: the next call fails
  std::string late_reason_;
  std::string refused_reason_;
  std::string output_;
  bool output_pending_ = false;
  std::deque<Pending> pending_;
  int settings_answered_ = 0;  // answers to the SetCommState being waited for
  tn::Parser parser_;
  tn::Negotiation negotiation_;
  std::string opening_text_;  // the first data bytes while opening (a refusal's text)
  std::uint32_t rate_ = 0;
  std::uint32_t rate_answer_ = 0;
  std::uint8_t modem_ = 0;
  bool modem_known_ = false;
  DWORD events_ = 0;
  DWORD errors_ = 0;
  int wake_fd_ = -1;
};

}  // namespace

int ConnectFirst(const std::vector<SocketAddress>& addresses, Clock::time_point deadline,
                 int* error) {
  const test_support::NetworkGuard guard = CurrentNetworkGuard();
  std::vector<pollfd> waiting;  // attempts under way, in the order started
  const auto give_up = [&] {
    for (const pollfd& p : waiting) close(p.fd);
    return -1;
  };
  std::size_t next = 0;
  Clock::time_point next_at = Clock::now();
  for (;;) {
    // Start the next address when it is due: at once when nothing is under way.
    while (next < addresses.size() && (waiting.empty() || Clock::now() >= next_at)) {
      const SocketAddress& a = addresses[next++];
      if (guard != nullptr && !guard(&a.address, a.length)) {
        *error = EACCES;
        continue;
      }
      int fd = -1;
      const int started = StartConnect(a, &fd, error);
      if (started == 1) {
        give_up();
        return fd;
      }
      if (started == 0) {
        waiting.push_back({fd, POLLOUT, 0});
        next_at = Clock::now() + std::chrono::milliseconds(kNextAddressMs);
      }
    }
    if (waiting.empty()) return -1;  // every address failed
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      *error = ETIMEDOUT;
      return give_up();
    }
    const Clock::time_point wake = next < addresses.size() ? std::min(next_at, deadline) : deadline;
    const int n = poll(waiting.data(), waiting.size(), MsLeft(wake));
    if (n < 0 && errno != EINTR) {
      *error = errno;
      return give_up();
    }
    for (std::size_t i = 0; n > 0 && i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error == 0) {
        const int fd = waiting[i].fd;
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        give_up();
        return fd;
      }
      *error = so_error;
      close(waiting[i].fd);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      next_at = Clock::now();  // a failure starts the next address at once
    }
  }
}

Opened OpenRfc2217(const std::string& name) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kOpenMs);
  NetworkPortName parts;
  if (std::string why = ReadNetworkPortName(name, &parts); !why.empty())
    return Failed(
        name, ERROR_INVALID_NAME,
        "not a network port name of the form " + std::string(kNetworkPortForm) + ": it " + why);
  const std::string& host = parts.host;
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + parts.port;
  std::vector<SocketAddress> addresses;
  bool timed_out = false;
  if (int status = Resolve(host, parts.port, deadline, &addresses, &timed_out)) {
    const int e = status == EAI_SYSTEM ? errno : 0;
    return Failed(name, ERROR_FILE_NOT_FOUND,
                  "cannot find " + host + ": " + (e != 0 ? SystemMessage(e) : gai_strerror(status)),
                  e);
  }
  if (timed_out)
    return Failed(name, ERROR_SEM_TIMEOUT,
                  "cannot find " + host + ": no answer within " + OpenTime());
  if (addresses.empty()) return Failed(name, ERROR_FILE_NOT_FOUND, "cannot find " + host);
  int error = 0;
  const int sock = ConnectFirst(addresses, deadline, &error);
  if (sock < 0) {
    if (error == ETIMEDOUT) {
      return Failed(name, ERROR_SEM_TIMEOUT,
                    where + " did not answer within " + OpenTime() +
                        (addresses.size() > 1
                             ? " (at any of its " + std::to_string(addresses.size()) + " addresses)"
                             : ""),
                    error);
    }
    const DWORD win32_error =
        error == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(error);
    return Failed(name, win32_error, SystemMessage(error) + " (" + where + ")", error);
  }
  SetConnectionOptions(sock);
  auto device = std::make_unique<Rfc2217Device>(sock, where);
  Opened r;
  r.path = name;
  if (!device->Negotiate(deadline, &r.win32_error, &r.reason, &r.error)) return r;
  r.device = std::move(device);
  return r;
}

}  // namespace win32::detail
