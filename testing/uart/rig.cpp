// gurivo_rig: runs one command in a small Linux guest under QEMU (TCG) whose serial port under test
// is on one of the guest kernel's own drivers, with that port's wire brought out to the host:
//   --device 8250   (default) ttyS0, an emulated 16550A on the 8250 driver
//   --device ftdi   ttyUSB0, QEMU's usb-serial (an FT232B) on an xHCI controller, ftdi_sio driver;
//                   QEMU's monitor takes the guest's commands (wire.h: Monitor), so the adapter can
//                   be pulled (device_del usbser0) and plugged back (device_add usb-serial,...)
//   --device acm    ttyACM0 on the cdc-acm driver, looped back inside the guest to ttyGS0, the
//                   g_serial gadget on dummy_hcd; no wire (the gadget end stands in for it)
//
//   gurivo_rig [--device NAME] [--timeout SECONDS] -- COMMAND [ARGS...]
//   gurivo_rig --check-chardev PATH      exit 0 if PATH may be given to QEMU, else 2
//
// The guest sees the host's root read-only (9p) and runs COMMAND in a chroot, in the current
// folder, with GURIVO_WIRE naming the wire folder (wire.h reads and drives it from there):
//   lines.log    every DTR/RTS level QEMU put on the wire, and breaks, with host timestamps
//   termios.log  every line setting QEMU gave the wire: speed, data bits, parity, stop bits
//   inputs       the CTS/DSR/RI/DCD levels the wire returns, as words ("cts dcd")
//   sent         the bytes the guest sent
//   to-guest     bytes appended here are put on the wire towards the guest
//   monitor      (ftdi) lines appended here go to QEMU's monitor; its answers go to monitor.log
// The wire is a pseudo-terminal this program creates; QEMU runs with the modem-line library
// preloaded, which answers the modem ioctls on pty slaves only. Nothing but a pty slave (character
// major 136-143, not a symlink) is ever given to QEMU: the path is checked just before QEMU starts.
//
// GURIVO_RIG_KEEP=1 keeps the rig's folder (wire files, the guest's console.log) and names it;
// GURIVO_RIG_LOUD=1 boots without "quiet", so console.log holds the whole kernel log.
//
// Exit status: COMMAND's, 77 when the rig cannot start here (reason on stderr), 124 on timeout,
// 125 when the guest did not run the command, 2 on a refused chardev or bad usage.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSkip = 77, kTimeout = 124, kNoRun = 125, kRefused = 2;

// A path QEMU may open as the wire: the node itself (no symlink) is a Unix98 pty slave.
bool IsPtySlavePath(const std::string& path, std::string& why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    why = std::string("cannot stat: ") + strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
    return false;
  }
  if (!S_ISCHR(st.st_mode)) {
    why = "is not a character device";
    return false;
  }
  const unsigned kind = major(st.st_rdev);
  if (kind < 136 || kind > 143) {
    why = "is character device " + std::to_string(kind) + ":" + std::to_string(minor(st.st_rdev)) +
          ", not a pty slave (major 136-143)";
    return false;
  }
  return true;
}

bool CheckChardev(const std::string& path) {
  std::string why;
  if (IsPtySlavePath(path, why)) return true;
  fprintf(stderr, "rig: refusing chardev %s: %s\n", path.c_str(), why.c_str());
  return false;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs prepare-guest; on success fills kernel and initrd, else returns its status (77: skip).
int Prepare(std::string& kernel, std::string& initrd) {
  FILE* out = popen(GURIVO_RIG_PREPARE, "r");
  if (!out) return kSkip;
  char line[4096];
  std::vector<std::string> lines;
  while (fgets(line, sizeof line, out)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  const int status = pclose(out);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kSkip;
  if (code != 0 || lines.size() < 2) return code ? code : kSkip;
  kernel = lines[0];
  initrd = lines[1];
  return 0;
}

// Copies what was appended to `path` since `offset` to `fd`.
void Forward(const fs::path& path, off_t& offset, int fd) {
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (ssize_t n; (n = pread(in, buf, sizeof buf, offset)) > 0;) {
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd, buf + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        close(in);
        return;
      }
      done += w;
    }
    offset += n;
  }
  close(in);
}

// The folders the guest must see as they are on the host even where it mounts a fresh tmpfs
// (/root, /tmp, ...): the source tree, the build tree and the folder the command runs in, joined
// by ':'. A path the kernel command line cannot carry (a space or a ':') is left out.
std::string KeptTrees() {
  std::string kept;
  std::string trees = std::string(GURIVO_RIG_TREES) + ":" + fs::current_path().string();
  std::size_t start = 0;
  while (start <= trees.size()) {
    const std::size_t end = std::min(trees.find(':', start), trees.size());
    const std::string path = trees.substr(start, end - start);
    if (!path.empty() && path.find_first_of(" \t\n\"") == std::string::npos) {
      kept += (kept.empty() ? "" : ":") + path;
    }
    start = end + 1;
  }
  return kept;
}

// QEMU's monitor on a Unix socket: connected once QEMU has made it, fed the lines appended to the
// wire's `monitor` file, its answers appended to `monitor.log`.
class Monitor {
 public:
  Monitor(fs::path socket, fs::path commands, fs::path answers)
      : socket_(std::move(socket)), commands_(std::move(commands)), answers_(std::move(answers)) {}
  ~Monitor() {
    if (fd_ >= 0) close(fd_);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Service() {
    if (fd_ < 0 && !Connect()) return;
    char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
      std::ofstream(answers_, std::ios::binary | std::ios::app).write(buf, n);
    Forward(commands_, sent_, fd_);
  }

 private:
  bool Connect() {
    if (!fs::exists(socket_)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

  fs::path socket_, commands_, answers_;
  int fd_ = -1;
  off_t sent_ = 0;
};

int Run(const std::string& device, double timeout_s, const std::vector<std::string>& command) {
  std::string kernel, initrd;
  if (const int code = Prepare(kernel, initrd); code != 0) return code == kSkip ? kSkip : code;

  char tmpl[] = "/tmp/gurivo-rig.XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("rig: mkdtemp");
    return kSkip;
  }
  const fs::path dir = tmpl, wire = dir / "wire";
  fs::create_directory(wire);
  for (const char* name :
       {"lines.log", "termios.log", "inputs", "sent", "to-guest", "monitor", "monitor.log"})
    WriteFile(wire / name, "");

  std::string script = "cd " + Quote(fs::current_path()) + " || exit 125\n";
  script +=
      "export GURIVO_WIRE=" + Quote(wire) + " PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  script += " HOME=/root LC_ALL=C.UTF-8\nexec";
  for (const auto& arg : command) script += " " + Quote(arg);
  WriteFile(wire / "run", script + "\n");

  // The wire: a fresh pty. Its slave stays open here too, so the master never sees a hangup while
  // QEMU opens and configures it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("rig: posix_openpt");
    return kSkip;
  }
  const std::string slave = ptsname(master);
  const int slave_fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  tcgetattr(slave_fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_fd, TCSANOW, &raw);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  // no_timer_check: on a loaded host the emulated CPU can be too slow for the kernel's check that
  // the 8254 timer reaches the IO-APIC, which then panics at boot ("IO-APIC + timer doesn't
  // work"); the timer works, only the check's timing fails.
  // cryptomgr.notests: the kernel's self-tests of its crypto algorithms, run at boot, once kept
  // an emulated CPU spinning in one of them (soft lockup in cryptomgr_test) until the rig's
  // timeout; nothing the suites use needs them.
  const std::string append =
      std::string("console=ttyS1 panic=-1 no_timer_check cryptomgr.notests ") +
      (getenv("GURIVO_RIG_LOUD") ? "" : "quiet ") + "gurivo.rig=1 gurivo.device=" + device +
      " gurivo.wire=" + wire.string() + " gurivo.keep=" + KeptTrees();
  std::vector<std::string> qemu = {
      "qemu-system-x86_64",
      "-machine",
      "pc,accel=tcg",
      "-cpu",
      "max",
      "-smp",
      "2",
      "-m",
      "768",
      "-nodefaults",
      "-no-reboot",
      "-display",
      "none",
      "-monitor",
      device == "ftdi" ? "unix:" + (dir / "monitor.sock").string() + ",server=on,wait=off"
                       : std::string("none"),
      "-nic",
      "none",
      "-kernel",
      kernel,
      "-initrd",
      initrd,
      "-append",
      append,
      "-chardev",
      "file,id=con,path=" + (dir / "console.log").string(),
      "-device",
      "isa-serial,chardev=con,index=1",
      "-virtfs",
      "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
      "-virtfs",
      "local,path=" + wire.string() + ",mount_tag=wire,security_model=none"};
  // The device under test and its wire.
  const std::vector<std::string> wire_args =
      device == "acm"    ? std::vector<std::string>{}
      : device == "ftdi" ? std::vector<std::string>{"-chardev", "serial,id=u0,path=" + slave,
                                                    "-device",  "qemu-xhci,id=xhci",
                                                    "-device",  "usb-serial,id=usbser0,chardev=u0"}
                         : std::vector<std::string>{"-chardev", "serial,id=u0,path=" + slave,
                                                    "-device", "isa-serial,chardev=u0,index=0"};
  qemu.insert(qemu.end(), wire_args.begin(), wire_args.end());
  Monitor monitor(dir / "monitor.sock", wire / "monitor", wire / "monitor.log");

  // The last check, on the very path QEMU gets, just before it starts.
  if (!CheckChardev(slave)) return kRefused;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LD_PRELOAD", GURIVO_RIG_WIRE_LIBRARY, 1);
    setenv("GURIVO_MODEMLINES_LOG", (wire / "lines.log").c_str(), 1);
    setenv("GURIVO_MODEMLINES_TERMIOS", (wire / "termios.log").c_str(), 1);
    setenv("GURIVO_MODEMLINES_INPUTS", (wire / "inputs").c_str(), 1);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> argv;
    argv.reserve(qemu.size() + 1);
    for (auto& a : qemu) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }

  const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  inotify_add_watch(notify, (wire / "to-guest").c_str(), IN_MODIFY);
  inotify_add_watch(notify, (wire / "monitor").c_str(), IN_MODIFY);
  const int sent = open((wire / "sent").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  off_t to_guest = 0, output = 0;
  bool up = false;
  int status = 0;
  const auto deadline = start + std::chrono::duration<double>(timeout_s);
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {notify, POLLIN, 0}};
    poll(fds, 2, 20);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
      [[maybe_unused]] ssize_t w = write(sent, buf, size_t(n));
    while (read(notify, buf, sizeof buf) > 0) {
    }
    Forward(wire / "to-guest", to_guest, master);
    if (device == "ftdi") monitor.Service();
    Forward(wire / "output", output, STDOUT_FILENO);
    if (!up && fs::exists(wire / "started")) {
      up = true;
      fprintf(stderr, "rig: guest up in %.2f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      Forward(wire / "output", output, STDOUT_FILENO);
      fprintf(stderr, "rig: timed out after %.0f s; guest console:\n%s\n", timeout_s,
              ReadFile(dir / "console.log").c_str());
      return kTimeout;
    }
  }
  Forward(wire / "output", output, STDOUT_FILENO);
  fflush(stdout);
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string code = ReadFile(wire / "status");
  if (code.empty()) {
    fprintf(stderr, "rig: the guest did not run the command (QEMU status %d); guest console:\n%s\n",
            status, ReadFile(dir / "console.log").c_str());
    return kNoRun;
  }
  fprintf(stderr, "rig: guest ran for %.2f s in all\n", total);
  close(slave_fd);
  close(master);
  std::error_code ignored;
  if (!getenv("GURIVO_RIG_KEEP"))
    fs::remove_all(dir, ignored);
  else
    fprintf(stderr, "rig: kept %s\n", dir.c_str());
  return std::atoi(code.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double timeout_s = 150;
  std::string device = "8250";
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check-chardev" && i + 1 < argc) return CheckChardev(argv[i + 1]) ? 0 : kRefused;
    if (arg == "--timeout" && i + 1 < argc) {
      timeout_s = std::atof(argv[++i]);
    } else if (arg == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else if (arg == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    } else {
      command.assign(argv + i, argv + argc);
      break;
    }
  }
  if (command.empty() || (device != "8250" && device != "ftdi" && device != "acm")) {
    fprintf(stderr,
            "usage: gurivo_rig [--device 8250|ftdi|acm] [--timeout S] -- COMMAND [ARGS...]\n"
            "       gurivo_rig --check-chardev PATH\n");
    return kRefused;
  }
  return Run(device, timeout_s, command);
}
