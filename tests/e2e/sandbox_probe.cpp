// Run only inside testing/sandbox by the sandbox tests. Reports what /dev/ttyS0 is there and, only
// when it is a pseudo-terminal slave (major 136-143), opens it:
//   sandbox_probe stat         prints "absent" or "<major>:<minor>"
//   sandbox_probe write TEXT   writes TEXT to it
//   sandbox_probe lines        raises DTR with TIOCMBIS and prints TIOCMGET's DTR and RTS
// Exits 3 when /dev/ttyS0 is absent and 4 when it is something else, without opening anything.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const char* path = "/dev/ttyS0";
  struct stat st;
  if (stat(path, &st) != 0) {
    std::printf(errno == ENOENT ? "absent\n" : "stat failed: %s\n", std::strerror(errno));
    return 3;
  }
  const unsigned kind = major(st.st_rdev);
  if (!S_ISCHR(st.st_mode) || kind < 136 || kind > 143) {
    std::printf("not a pty: %u:%u\n", kind, minor(st.st_rdev));
    return 4;
  }
  const std::string_view what = argv[1];
  if (what == "stat") {
    std::printf("%u:%u\n", kind, minor(st.st_rdev));
    return 0;
  }
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::printf("open failed: %s\n", std::strerror(errno));
    return 5;
  }
  if (what == "write" && argc == 3) {
    return write(fd, argv[2], std::strlen(argv[2])) == ssize_t(std::strlen(argv[2])) ? 0 : 6;
  }
  if (what == "lines") {
    int dtr = TIOCM_DTR, levels = 0;
    if (ioctl(fd, TIOCMBIS, &dtr) != 0 || ioctl(fd, TIOCMGET, &levels) != 0) {
      std::printf("modem-line call failed: %s\n", std::strerror(errno));
      return 7;
    }
    std::printf("dtr=%d rts=%d\n", (levels & TIOCM_DTR) ? 1 : 0, (levels & TIOCM_RTS) ? 1 : 0);
    return 0;
  }
  return 64;
}
