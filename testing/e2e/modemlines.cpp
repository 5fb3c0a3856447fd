// A preload library that gives pseudo-terminal slaves the two modem-control outputs, DTR and RTS,
// so that an end-to-end test can watch a program drive them.
//
//   LD_PRELOAD=libgurivo_modemlines.so GURIVO_MODEMLINES_LOG=/tmp/lines.log program
//
// A pty answers TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC with ENOTTY. This library replaces
// ioctl(): it first asks the kernel, and only when the kernel says ENOTTY for one of those four
// requests on a pty slave (character major 136-143) does it answer itself, keeping one DTR and
// RTS level per process (both low at start). Every other request, every other descriptor and
// every other error pass through untouched, so a real serial port behaves as without it.
//
// Each TIOCMSET, TIOCMBIS or TIOCMBIC it answers appends one line to the log file named by
// GURIVO_MODEMLINES_LOG (nothing is logged without it), written with one write() call:
//
//   <CLOCK_MONOTONIC ns> <SET|BIS|BIC> <argument bits, hex> dtr=<0|1> rts=<0|1>
//
// giving the levels after the call, so calls that change nothing are logged too.
//
// Run under QEMU as the wire of an emulated UART (testing/uart/rig.cpp), two more variables apply:
//   GURIVO_MODEMLINES_INPUTS   a file naming the input lines that are high ("cts dsr ri dcd", any
//                              subset); TIOCMGET reads it at each call and adds those bits
//   GURIVO_MODEMLINES_TERMIOS  a log of every tcsetattr() on a pty slave, one line each:
//                              <ns> TERMIOS speed=<bit/s> bits=<5-8> parity=<N|O|E> stop=<1|2>
//                              giving what was asked for (a pty itself forces 8 bits, no parity);
//                              the TCSETS and TCSETS2 ioctls (as ser2net and gurivo itself set a
//                              line) are logged the same way
//
// A test can make the line calls hang as a USB adapter's do when its control transfer times out:
//   GURIVO_MODEMLINES_STALL    a file; while it exists, holding a number of milliseconds, each
//                              TIOCMSET, TIOCMBIS and TIOCMBIC answered here waits that long
//                              (signals do not end the wait, as they do not end the driver's), then
//                              fails with ETIMEDOUT and changes nothing; logged as
//                              "<ns> STALL <argument bits, hex> dtr=<0|1> rts=<0|1>" when it ends
//
// a tcsendbreak() on a pty slave is logged as "<ns> BRK 1 dtr=<0|1> rts=<0|1>", and each change of
// the inputs that a TIOCMGET returns as "<ns> IN <TIOCM_* input bits, hex> dtr=<0|1> rts=<0|1>".
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int levels = 0;       // TIOCM_DTR | TIOCM_RTS bits
int log_fd = -2;      // -2: not opened yet, -1: no log
int termios_fd = -2;  // the same for the termios log

// The lock, with every signal held off while it is held: a program may call ioctl() from a
// signal handler (to drop its lines at once) that interrupts its own thread in here.
class Locked {
 public:
  Locked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
    pthread_mutex_lock(&lock);
  }
  ~Locked() {
    pthread_mutex_unlock(&lock);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  sigset_t saved_;
};

bool IsPtySlave(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned kind = major(st.st_rdev);
  return kind >= 136 && kind <= 143;
}

std::int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Appends one line to the log named by the environment variable, opened on first use.
void Append(int& fd, const char* variable, const char* line, int n) {
  if (fd == -2) {
    const char* path = getenv(variable);
    fd = path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  }
  if (fd < 0 || n <= 0) return;
  const int saved = errno;
  [[maybe_unused]] ssize_t written = write(fd, line, size_t(n));
  errno = saved;
}

void Log(const char* op, int bits) {
  char line[128];
  const int n =
      snprintf(line, sizeof line, "%lld %s %x dtr=%d rts=%d\n", static_cast<long long>(NowNs()), op,
               unsigned(bits), (levels & TIOCM_DTR) ? 1 : 0, (levels & TIOCM_RTS) ? 1 : 0);
  Append(log_fd, "GURIVO_MODEMLINES_LOG", line, n);
}

// The input lines the test set high, from GURIVO_MODEMLINES_INPUTS.
int Inputs() {
  const char* path = getenv("GURIVO_MODEMLINES_INPUTS");
  if (!path || !*path) return 0;
  const int saved = errno;
  char text[128] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
  }
  errno = saved;
  int bits = 0;
  if (strstr(text, "cts")) bits |= TIOCM_CTS;
  if (strstr(text, "dsr")) bits |= TIOCM_DSR;
  if (strstr(text, "ri")) bits |= TIOCM_RI;
  if (strstr(text, "dcd")) bits |= TIOCM_CD;
  return bits;
}

// The kernel's struct termios2, which <asm/termbits.h> declares but cannot share a file with
// <termios.h>; its first fields are also those of the kernel's struct termios, which TCSETS takes.
struct KernelTermios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTcsets[] = {TCSETS, TCSETSW, TCSETSF};
constexpr unsigned long kTcsets2[] = {_IOW('T', 0x2B, KernelTermios2),
                                      _IOW('T', 0x2C, KernelTermios2),
                                      _IOW('T', 0x2D, KernelTermios2)};
constexpr tcflag_t kBother = 0010000;  // CBAUD's "rate in c_ospeed" code

// The bit rate of a B* speed code.
unsigned RateOf(speed_t code) {
  static const struct {
    speed_t code;
    unsigned rate;
  } kRates[] = {{B0, 0},           {B50, 50},         {B75, 75},         {B110, 110},
                {B134, 134},       {B150, 150},       {B200, 200},       {B300, 300},
                {B600, 600},       {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
                {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}};
  for (const auto& r : kRates)
    if (r.code == code) return r.rate;
  return 0;
}

// Appends a TERMIOS line for a line setting asked for on a pty slave.
void LogTermios(tcflag_t cflag, unsigned rate) {
  const int saved = errno;
  const tcflag_t size = cflag & CSIZE;
  const int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  const char parity = !(cflag & PARENB) ? 'N' : (cflag & PARODD) ? 'O' : 'E';
  char line[160];
  const int n =
      snprintf(line, sizeof line, "%lld TERMIOS speed=%u bits=%d parity=%c stop=%d\n",
               static_cast<long long>(NowNs()), rate, bits, parity, (cflag & CSTOPB) ? 2 : 1);
  {
    const Locked locked;
    Append(termios_fd, "GURIVO_MODEMLINES_TERMIOS", line, n);
  }
  errno = saved;
}

// Logs a TCSETS or TCSETS2 request that the kernel took on a pty slave.
void LogSetIoctl(int fd, unsigned long request, const void* arg) {
  bool two = false, set = false;
  for (unsigned long r : kTcsets) set = set || r == request;
  for (unsigned long r : kTcsets2) two = two || r == request;
  if (!(set || two) || arg == nullptr || !IsPtySlave(fd)) return;
  const auto* t = static_cast<const KernelTermios2*>(arg);
  const tcflag_t code = t->c_cflag & (CBAUD | CBAUDEX);
  LogTermios(t->c_cflag, two && code == kBother ? unsigned(t->c_ospeed) : RateOf(code));
}

// The stall GURIVO_MODEMLINES_STALL asks for now, in ms; 0 for none.
long StallMs() {
  const char* path = getenv("GURIVO_MODEMLINES_STALL");
  if (!path || !*path) return 0;
  const int saved = errno;
  char text[32] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
  }
  errno = saved;
  return fd >= 0 ? strtol(text, nullptr, 10) : 0;
}

// Waits `ms` on the monotonic clock, going on after any signal handler has run.
void WaitThrough(long ms) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

int Answer(unsigned long request, int* arg) {
  if (request != TIOCMGET) {
    if (const long stall = StallMs(); stall > 0) {
      WaitThrough(stall);
      const Locked locked;
      Log("STALL", *arg);
      errno = ETIMEDOUT;
      return -1;
    }
  }
  constexpr int kLines = TIOCM_DTR | TIOCM_RTS;
  const Locked locked;
  switch (request) {
    case TIOCMGET: {
      // Under the rig, each change of the inputs as the emulator reads them is logged too.
      static int last_inputs = -1;
      const int inputs = Inputs();
      if (inputs != last_inputs && getenv("GURIVO_MODEMLINES_INPUTS")) Log("IN", inputs);
      last_inputs = inputs;
      *arg = levels | inputs;
      break;
    }
    case TIOCMSET:
      levels = *arg & kLines;
      Log("SET", *arg);
      break;
    case TIOCMBIS:
      levels |= *arg & kLines;
      Log("BIS", *arg);
      break;
    case TIOCMBIC:
      levels &= ~(*arg & kLines);
      Log("BIC", *arg);
      break;
    default:  // only the four requests above are answered here
      break;
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const long result = syscall(SYS_ioctl, fd, request, arg);
  if (result == 0) LogSetIoctl(fd, request, arg);
  if (result != -1 || errno != ENOTTY) return int(result);
  const bool modem_request =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!modem_request || arg == nullptr || !IsPtySlave(fd)) {
    errno = ENOTTY;
    return -1;
  }
  return Answer(request, static_cast<int*>(arg));
}

extern "C" __attribute__((visibility("default"))) int tcsetattr(int fd, int when,
                                                                const struct termios* t) noexcept {
  using Real = int (*)(int, int, const struct termios*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  const int result = real(fd, when, t);
  if (result == 0 && t != nullptr && IsPtySlave(fd)) LogTermios(t->c_cflag, RateOf(cfgetospeed(t)));
  return result;
}

extern "C" __attribute__((visibility("default"))) int tcsendbreak(int fd, int duration) noexcept {
  using Real = int (*)(int, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsendbreak"));
  const int result = real(fd, duration);
  if (IsPtySlave(fd)) {
    const Locked locked;
    Log("BRK", 1);
  }
  return result;
}
