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
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int levels = 0;   // TIOCM_DTR | TIOCM_RTS bits
int log_fd = -2;  // -2: not opened yet, -1: no log

bool IsPtySlave(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned kind = major(st.st_rdev);
  return kind >= 136 && kind <= 143;
}

void Log(const char* op, int bits) {
  if (log_fd == -2) {
    const char* path = getenv("GURIVO_MODEMLINES_LOG");
    log_fd = path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  }
  if (log_fd < 0) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[128];
  const int n =
      snprintf(line, sizeof line, "%lld %s %x dtr=%d rts=%d\n",
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, op, unsigned(bits),
               (levels & TIOCM_DTR) ? 1 : 0, (levels & TIOCM_RTS) ? 1 : 0);
  if (n > 0) {
    const int saved = errno;
    [[maybe_unused]] ssize_t written = write(log_fd, line, size_t(n));
    errno = saved;
  }
}

int Answer(unsigned long request, int* arg) {
  constexpr int kLines = TIOCM_DTR | TIOCM_RTS;
  pthread_mutex_lock(&lock);
  switch (request) {
    case TIOCMGET:
      *arg = levels;
      break;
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
  }
  pthread_mutex_unlock(&lock);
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
  if (result != -1 || errno != ENOTTY) return int(result);
  const bool modem_request =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!modem_request || arg == nullptr || !IsPtySlave(fd)) {
    errno = ENOTTY;
    return -1;
  }
  return Answer(request, static_cast<int*>(arg));
}
