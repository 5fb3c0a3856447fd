#include "platform/win32/tty_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/line_drop.h"
#include "platform/win32/line_watch.h"
#include "platform/win32/port_name.h"
#include "platform/win32/termios2.h"
#include "platform/win32/tty_sysfs.h"

namespace win32::detail {

namespace {

constexpr DWORD kRxEvents = EV_RXCHAR | EV_RXFLAG | EV_ERR | EV_BREAK;
constexpr DWORD kDefaultInQueue = 4096;

static_assert(kModemCts == TIOCM_CTS && kModemDsr == TIOCM_DSR && kModemCd == TIOCM_CD &&
                  kModemRi == TIOCM_RI,
              "line watching uses the kernel's modem bits");

// A UUCP lock file in /run/lock or /var/lock naming a live process.
bool LockedByLiveProcess(const MachinePaths& paths, const std::string& path) {
  return LockHolder(paths, UucpLockName(RealPath(path).value_or(path))) != 0;
}

// The name of the driver the tty `rdev` is bound to, as the machine's own sysfs gives it
// ("serial8250", "serial", "ftdi_sio", "cdc_acm", ...); "" where there is none (a pty) or sysfs is
// not there.
std::string DriverOf(dev_t rdev) {
  return TtyDriver(TtyFolder(MachinePaths{}, rdev));
}

// Why the device `rdev` is not opened as a port (kConsoleRefused, kOwnTerminalRefused, ENODEV for
// a ttyS node with no UART behind it); 0 when nothing speaks against it. Every verdict depends on
// the device number alone, given what `judge` read of the machine.
int Refusal(const MachinePaths& machine, TerminalJudge& judge, dev_t rdev) {
  if (judge.IsConsole(rdev)) return kConsoleRefused;
  if (judge.IsOwnTerminal(rdev)) return kOwnTerminalRefused;
  if (NoUartBehind(TtyFolder(machine, rdev))) return ENODEV;
  return 0;
}

class TtyDevice final : public Device, private LineDriver {
 public:
  // `rdev`: the tty's device number, as fstat() of `fd` gave it.
  TtyDevice(int fd, dev_t rdev, LineDropSlot drop) : fd_(fd), drop_(std::move(drop)) {
    const std::string driver = DriverOf(rdev);
    rate_model_ = RateModelOf(driver);
    ring_counting_ = rate_model_ == RateModel::UartDivisor ? RingCounting::TrailingEdges
                                                           : RingCounting::BothEdges;
    watch_ = std::make_unique<LineWatch>(static_cast<LineDriver&>(*this));
    ring_.reserve(kDefaultInQueue);
    ReadLineSettings(fd_, &settings_);
  }
  ~TtyDevice() override { Close(); }

  void SetWakeFd(int fd) override { watch_->SetWakeFd(fd); }

  void InitialDcb(DCB& dcb) override {
    dcb = DCB{};
    dcb.DCBlength = sizeof(DCB);
    dcb.Flags = DCB_fBinary;
    DcbSetDtrControl(dcb, DTR_CONTROL_ENABLE);  // open raised both lines
    DcbSetRtsControl(dcb, RTS_CONTROL_ENABLE);
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    DcbFromSettings(settings_, dcb);
  }

  int Setup(DWORD in_queue, DWORD /*out_queue*/) override {
    if (in_queue != 0) in_limit_ = in_queue;
    return 0;
  }

  int ApplyDcb(const DCB& next) override {
    const bool toggle = DcbRtsControl(next) == RTS_CONTROL_TOGGLE;
    if (toggle != rs485_on_) {
      serial_rs485 rs{};
      if (ioctl(fd_, TIOCGRS485, &rs) != 0) return errno == EINVAL ? ENOTTY : errno;
    }
    // Where the driver's divisor rules are known, the rate its hardware makes from baud_base,
    // whatever the driver reports back; elsewhere the read-back below decides alone.
    serial_struct ss{};
    if (rate_model_ != RateModel::Unknown && ioctl(fd_, TIOCGSERIAL, &ss) == 0 &&
        ss.baud_base > 0 &&
        !WithinOnePercent(
            ModelRate(rate_model_, static_cast<std::uint32_t>(ss.baud_base), next.BaudRate),
            next.BaudRate)) {
      return EINVAL;
    }
    LineSettings old{};
    if (int e = ReadLineSettings(fd_, &old)) return e;
    const LineSettings wanted = TranslateDcb(next, old);
    if (int e = WriteLineSettings(fd_, wanted)) return e;
    LineSettings got{};
    int e = ReadLineSettings(fd_, &got);
    if (e == 0) {
      // The driver rounds the rate to its divisor; more than 1 % off is refused.
      if (!WithinOnePercent(got.c_ospeed, next.BaudRate)) e = EINVAL;
    }
    if (e == 0 && toggle != rs485_on_) {
      serial_rs485 rs{};
      if (toggle) rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      if (ioctl(fd_, TIOCSRS485, &rs) != 0)
        e = errno;
      else
        rs485_on_ = toggle;
    }
    if (e != 0) {
      WriteLineSettings(fd_, old);
      return e;
    }
    settings_ = got;
    evt_char_ = static_cast<unsigned char>(next.EvtChar);
    watch_->SettingsChanged();
    return 0;
  }

  int SetLine(Line line, bool level) override {
    int bit = line == Line::Dtr ? TIOCM_DTR : TIOCM_RTS;
    if (ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bit) != 0) return errno;
    return 0;
  }

  int Escape(DWORD code) override {
    int r = 0;
    switch (code) {
      case SETBREAK:
        r = ioctl(fd_, TIOCSBRK);
        break;
      case CLRBREAK:
        r = ioctl(fd_, TIOCCBRK);
        break;
      case SETXOFF:
        r = ioctl(fd_, TCXONC, TCOOFF);  // tcflow(), without its thread-safety caveat
        break;
      case SETXON:
        r = ioctl(fd_, TCXONC, TCOON);
        break;
      default:
        return EINVAL;
    }
    return r != 0 ? errno : 0;
  }

  int Purge(DWORD flags) override {
    if (flags & PURGE_RXCLEAR) {
      if (tcflush(fd_, TCIFLUSH) != 0) return errno;
      ring_.clear();
    }
    if (flags & (PURGE_TXCLEAR | PURGE_TXABORT)) {
      if (tcflush(fd_, TCOFLUSH) != 0) return errno;
    }
    if (flags & PURGE_RXABORT) {
      // Nothing to cancel (no reads in this subset), but the device must still be there.
      int n = 0;
      if (ioctl(fd_, TIOCINQ, &n) != 0) return errno;
    }
    return 0;
  }

  int Status(DWORD* errors, DWORD* events, DWORD* in_queue, DWORD* out_queue) override {
    int inq = 0, outq = 0;
    if (ioctl(fd_, TIOCINQ, &inq) != 0) return errno;
    if (ioctl(fd_, TIOCOUTQ, &outq) != 0) return errno;
    watch_->Look(mask_, errors, events);
    *in_queue = static_cast<DWORD>(ring_.size()) + static_cast<DWORD>(inq);
    *out_queue = static_cast<DWORD>(outq);
    return 0;
  }

  int WaitFd() const override { return fd_; }

  short WaitEvents(DWORD mask) override {
    return ((mask & kRxEvents) && ring_.size() < in_limit_) ? POLLIN : 0;
  }

  int WaitTimeoutMs(DWORD mask) override { return watch_->TimeoutMs(mask); }

  Collected MaskChanged(DWORD mask) override {
    mask_ = mask;
    return watch_->MaskChanged(mask);
  }

  Collected Collect(DWORD mask, short revents) override {
    Collected c;
    if (mask == 0) return c;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      c.removed = true;
      return c;
    }
    if ((mask & kRxEvents) && ring_.size() < in_limit_) {
      unsigned char buf[4096];
      while (ring_.size() < in_limit_) {
        const std::size_t room = std::min<std::size_t>(sizeof buf, in_limit_ - ring_.size());
        const ssize_t n = read(fd_, buf, room);
        if (n > 0) {
          c.events |= EV_RXCHAR;
          for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == evt_char_) c.events |= EV_RXFLAG;
          }
          ring_.insert(ring_.end(), buf, buf + n);
          continue;
        }
        // With VMIN = VTIME = 0 an empty queue reads 0, not EAGAIN; a hangup shows as POLLHUP.
        if (n < 0 && IsRemovalErrno(errno)) {
          c.removed = true;
          return c;
        }
        break;
      }
    }
    if (watch_->Look(mask, &c.errors, &c.events)) c.removed = true;
    c.events &= mask;
    return c;
  }

  int Close() override {
    if (fd_ < 0) return 0;
    const bool stopped = LineWatch::Dispose(std::move(watch_));
    drop_.Release();         // DropAllLines no longer reaches the descriptor
    ioctl(fd_, TIOCNXCL);    // a released port is not left exclusive for the next program
    tcflush(fd_, TCOFLUSH);  // close() would otherwise wait for output to drain
    close(fd_);              // the last close drops DTR/RTS (HUPCL) and releases flock
    fd_ = -1;
    return stopped ? 0 : kHelperNotStopped;
  }

 private:
  int Counts(LineCounts* counts) override {
    serial_icounter_struct ic{};
    if (ioctl(fd_, TIOCGICOUNT, &ic) != 0) return errno;
    counts->frame = ic.frame;
    counts->parity = ic.parity;
    counts->overrun = ic.overrun;
    counts->buf_overrun = ic.buf_overrun;
    counts->brk = ic.brk;
    counts->cts = ic.cts;
    counts->dsr = ic.dsr;
    counts->dcd = ic.dcd;
    counts->rng = ic.rng;
    return 0;
  }
  int Levels(int* bits) override { return ioctl(fd_, TIOCMGET, bits) == 0 ? 0 : errno; }
  int WaitChange(int bits) override {
    return ioctl(fd_, TIOCMIWAIT, static_cast<unsigned long>(bits)) == 0 ? 0 : errno;
  }
  // The serial core and USB serial drivers take their counters before the wait's first sleep.
  bool AsleepInWait(int tid) override { return ThreadAsleep(tid); }
  // A 16550 counts the ring's trailing edges (TERI); USB adapters and most others count both.
  RingCounting Ring() const override { return ring_counting_; }

  int fd_;
  LineDropSlot drop_;  // DropAllLines reaches the port through it while it is open
  RateModel rate_model_ = RateModel::Unknown;
  RingCounting ring_counting_ = RingCounting::BothEdges;
  std::unique_ptr<LineWatch> watch_;
  DWORD mask_ = 0;
  bool rs485_on_ = false;
  LineSettings settings_{};
  std::vector<unsigned char> ring_;  // bytes taken from the tty during waits, until purged
  DWORD in_limit_ = kDefaultInQueue;
  unsigned char evt_char_ = 0;
};

}  // namespace

// The exclusive open, in the order of its checks, and what each one closes:
// 0. The kernel's console, under whatever name (a link, COMn, /dev/console, /dev/tty on it), the
//    program's own terminal and a ttyS node with no UART behind it are refused by device number
//    from stat(), before anything opens them; an opened descriptor of another device number (the
//    name was replaced in between) is judged again (step 4).
// 1. The guard (test binaries only) judges the name by stat() before anything opens it: an open
//    alone raises DTR and RTS on a real port.
// 2. A UUCP lock file naming a live process refuses the port before the open, so that a program
//    that uses lock files alone (and no flock or TIOCEXCL) does not see its lines jump. The file
//    is read, never written: a program taking its lock between this check and the open is not
//    seen, a window the other steps close only for programs that use them.
// 3. open(O_NONBLOCK) does not wait for carrier, O_NOCTTY keeps the port from becoming the
//    program's controlling terminal, O_CLOEXEC keeps it from children.
// 4. fstat() of the descriptor: a device number other than the one judged at step 0 is judged
//    again. With a guard, it must be the device stat() showed: a name replaced between the two
//    (a symlink swapped, a node re-created) is refused.
// 5. TCGETS2 answers only on a tty.
// 6. TIOCGEXCL: another program's TIOCEXCL makes the open fail with EBUSY, except for root, whom
//    the kernel lets through; the flag is read so that root is refused too.
// 7. flock(LOCK_EX | LOCK_NB) decides between two programs opening at the same moment: both may
//    pass step 6 before either set TIOCEXCL, and only one gets the lock.
// 8. TIOCEXCL, only by the holder of the lock, so that a program that lost at step 7 never
//    changes the tty; from here on the open of a program that uses neither check fails too.
// 9. Raw mode last, so a refused open has rewritten no one's settings.
int OpenTtyDevice(const std::string& path, test_support::DeviceGuard guard,
                  std::unique_ptr<Device>& device) {
  const MachinePaths machine = CurrentMachinePaths();
  // The console's own name is refused as it stands, also where /dev has no such node (a
  // container, a fresh root) and stat() below would see nothing.
  if (path == "/dev/console") return kConsoleRefused;
  // The console's ttys and the controlling terminal are read once for both looks: an open takes
  // microseconds, and a second reading would be no truer than the first.
  TerminalJudge judge(machine);
  struct stat target {};
  const bool judged = stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode);
  if (judged) {
    if (int e = Refusal(machine, judge, target.st_rdev)) return e;
  }
  struct stat before {};
  if (guard != nullptr) {
    if (stat(path.c_str(), &before) != 0 ||
        !guard(path.c_str(), static_cast<unsigned>(before.st_mode),
               static_cast<unsigned long long>(before.st_rdev))) {
      return EPERM;
    }
  }
  if (LockedByLiveProcess(machine, path)) return EBUSY;

  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  auto fail = [fd](int error) {
    close(fd);
    return error;
  };
  struct stat after {};
  if (fstat(fd, &after) != 0) return fail(errno);
  // The descriptor of the device number judged above needs no second verdict: each depends on
  // the number alone. Any other (the name now leads elsewhere) is judged as it stands.
  if (S_ISCHR(after.st_mode) && (!judged || after.st_rdev != target.st_rdev)) {
    if (int e = Refusal(machine, judge, after.st_rdev)) return fail(e);
  }
  if (guard != nullptr && (after.st_rdev != before.st_rdev || after.st_ino != before.st_ino ||
                           after.st_dev != before.st_dev)) {
    return fail(EPERM);
  }
  LineSettings current{};
  if (int e = ReadLineSettings(fd, &current)) return fail(e);
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return fail(EBUSY);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(EWOULDBLOCK);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  if (int e = WriteLineSettings(fd, MakeRaw(current))) {
    ioctl(fd, TIOCNXCL);
    return fail(e);
  }
  LineDropSlot drop(DropTtyLines, fd);
  if (!drop.registered()) {
    ioctl(fd, TIOCNXCL);
    return fail(EMFILE);
  }
  device = std::make_unique<TtyDevice>(fd, after.st_rdev, std::move(drop));
  return 0;
}

}  // namespace win32::detail
