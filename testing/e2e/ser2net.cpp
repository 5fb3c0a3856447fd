/*
 * Runs ser2net on a test's pty and observes it through /proc and log files, without connecting to
 * it. Start checks that the machine can run it, settles on a port and calls Launch, which writes
 * the configuration, starts the Program and polls until the listening socket belongs to that
 * process. The port, pty and folder stay in the object, so Restart can stop the server and launch
 * it again in the same place. Levels and settings are parsed afresh from the logs at each call,
 * while inputs go the other way through a small file.
 */
#include "testing/e2e/ser2net.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/e2e/wait.h"

namespace gurivo::e2e {

namespace {

constexpr char kSer2net[] = "/usr/sbin/ser2net";

// A file that cannot be opened reads as empty text, so a log not yet written looks like one
// without entries.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The kernel's pick for a socket bound to port 0.
int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  // From here on the port is up for grabs again, so a caller must be ready to find it taken.
  close(s);
  return port;
}

namespace {

// The inode of the socket listening on 127.0.0.1:`port`, from /proc/net/tcp; 0 if none.
unsigned long ListenerInode(int port) {
  std::istringstream table(ReadAll("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  char local[32];
  // The table shows the address as a hexadecimal word, its bytes reversed on a little-endian
  // machine, and the port in four hexadecimal digits: port 7000 is "0100007F:1B58".
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // State 0A is a listening socket; connections accepted on the same port carry other states. A
    // line too short to fill every field fails the first test.
    if (fields && address == local && state == "0A") return inode;
  }
  return 0;
}

// Whether process `pid` holds the socket with this inode.
bool HoldsSocket(pid_t pid, unsigned long inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code error;
  // With the error code, a folder that cannot be opened, as when the process has gone, gives no
  // entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == wanted) return true;
  }
  return false;
}

// ser2net 4.6 takes its device for exclusive use (TIOCEXCL) at each client's connect and gives it
// back (TIOCNXCL) at the disconnect; 4.3 does neither. Killed, it gives nothing back. A serial
// port forgets the flag at its last close, but a pty whose slave this process holds stays open:
// its descriptors of `slave` give the flag back as that close would.
void ForgetExclusiveUse(const std::string& slave) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() != slave) continue;
    const std::string name = entry.path().filename().string();
    int fd = -1;
    // Entries in this folder are named by descriptor number. The flag belongs to the terminal, not
    // to one descriptor, so clearing it through several is harmless.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc{})
      ioctl(fd, TIOCNXCL);
  }
}

}  // namespace

bool ListensOn(pid_t pid, int port) {
  const unsigned long inode = ListenerInode(port);
  // Comparing inodes tells this process's listener from another program's on the same port.
  return inode != 0 && pid > 0 && HoldsSocket(pid, inode);
}

std::string Ser2netConfiguration(int port, const std::string& device,
                                 const Ser2netOptions& options) {
  std::ostringstream out;
  // The leading spaces are YAML structure: the settings nest under the connection, and
  // max-connections under options.
  out << "# Written by the test harness: serves one port to one client, nothing else.\n"
         "connection: &test\n"
         "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,"
      << port << "\n  enable: on\n  options:\n    max-connections: " << options.max_connections
      << "\n  connector: serialdev," << device << ",9600n81,local"
      << (options.hangup_when_done ? ",hangup-when-done" : "")
      << (options.connector_options.empty() ? "" : "," + options.connector_options) << "\n";
  return out.str();
}

std::vector<LineSettingCall> ReadTermiosLog(const std::string& path) {
  std::vector<LineSettingCall> calls;
  const std::string text = ReadAll(path);
  std::size_t start = 0;
  // A line is taken only once its newline is found, so text after the last newline is never
  // parsed.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    LineSettingCall call;
    // sscanf needs the exact type for %lld, and std::int64_t may be plain long.
    long long ns = 0;
    char parity = 0;
    // All five fields must match, which skips other kinds of lines. "5000 TERMIOS speed=9600
    // bits=8 parity=N stop=1" gives time 5000, speed 9600, 8 bits, parity N and one stop bit.
    if (std::sscanf(text.substr(start, end - start).c_str(),
                    "%lld TERMIOS speed=%u bits=%d parity=%c stop=%d", &ns, &call.speed, &call.bits,
                    &parity, &call.stop) != 5)
      continue;
    call.ns = ns;
    call.parity = parity;
    calls.push_back(call);
  }
  return calls;
}

std::string Ser2netUnavailableReason() {
  static const std::string reason = []() -> std::string {
    if (access(kSer2net, X_OK) != 0)
      return std::string(kSer2net) + " is not installed (scripts/install-deps installs ser2net)";
    if (std::string why = SandboxUnavailableReason(); !why.empty()) return why;
    addrinfo hints{};
    // AI_ADDRCONFIG does not count loopback addresses, so this lookup can fail even for a numeric
    // address. Nothing is bound; the port only completes the query.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo("127.0.0.1", "7000", &hints, &found);
    if (found) freeaddrinfo(found);
    if (error != 0)
      return "ser2net cannot bind 127.0.0.1 in this network namespace: it has loopback addresses "
             "only, and ser2net looks names up for configured addresses (" +
             std::string(gai_strerror(error)) +
             "); one more address on lo is enough: ip addr add 10.217.0.1/32 dev lo";
    return {};
  }();
  return reason;
}

std::unique_ptr<Ser2net> Ser2net::Start(const std::string& pty_slave, const Ser2netOptions& options,
                                        std::string* why_not) {
  if (std::string why = Ser2netUnavailableReason(); !why.empty()) {
    if (why_not) *why_not = why;
    return nullptr;
  }
  std::unique_ptr<Ser2net> server(new Ser2net());
  server->pty_ = pty_slave;
  server->folder_ = options.folder;
  server->options_ = options;
  // The sandbox binds the pty over this empty file.
  std::ofstream(server->folder_ + "/wire").flush();
  // A port picked now may be taken by another program before ser2net binds it: try a few.
  std::string why;
  // A port the caller fixed gets one attempt, since another would use the same number; otherwise
  // each of up to five attempts picks afresh. `why` keeps the last failure.
  for (int attempt = 0; attempt < (options.port != 0 ? 1 : 5); ++attempt) {
    server->port_ = options.port != 0 ? options.port : FreeLoopbackPort();
    if (server->port_ == 0) {
      why = "no free loopback port";
      continue;
    }
    if (server->Launch(&why)) return server;
  }
  if (why_not) *why_not = why;
  return nullptr;
}

Ser2net::~Ser2net() {
  if (program_) Stop();
}

std::string Ser2net::url() const {
  return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

bool Ser2net::Launch(std::string* why_not) {
  const std::string config = folder_ + "/ser2net.yaml";
  // The unnamed stream is destroyed at the end of the statement, so the file is written out and
  // closed before ser2net starts.
  std::ofstream(config) << Ser2netConfiguration(port_, folder_ + "/wire", options_);
  LaunchOptions launch;
  launch.program = kSer2net;
  launch.args = {"-n", "-u", "-c", config, "-P", folder_ + "/ser2net.pid"};
  launch.cwd = folder_;
  launch.pty = pty_;
  launch.pty_at = folder_ + "/wire";
  launch.modem_lines = true;
  launch.modem_log = lines_log();
  launch.env = {"GURIVO_MODEMLINES_TERMIOS=" + termios_log(),
                "GURIVO_MODEMLINES_INPUTS=" + folder_ + "/inputs"};
  // Program deletes only a stderr file it made itself, so this one can still be read after
  // `program_` is gone.
  launch.stderr_path = folder_ + "/ser2net.stderr";
  program_ = Program::Launch(launch);
  // The message has to be built before the reset, which destroys the Program it asks.
  if (program_->pid() <= 0) {
    *why_not = "the sandbox did not start ser2net: " + program_->ErrorOutput();
    program_.reset();
    return false;
  }
  // ser2net that cannot bind its port says nothing and goes on running: a listener of another
  // program's on the port ends the wait at once.
  bool taken = false;
  WaitUntil(
      [&] {
        if (Listening() || !program_->running()) return true;
        // Listening() is asked again because ser2net may have bound the port since the check
        // above; its own listener would otherwise pass for another program's.
        taken = ListenerInode(port_) != 0 && !Listening();
        return taken;
      },
      kPatience);
  // The wait also ends when the program exits, the port is taken or time runs out, so success is
  // tested afresh.
  if (Listening() && program_->running()) return true;
  *why_not = "ser2net did not come to listen on 127.0.0.1:" + std::to_string(port_) + " (" +
             (taken                 ? "another program took the port"
              : program_->running() ? "still running"
                                    : "it ended") +
             "): " + ErrorOutput();
  // Leaves no program behind and clears the exclusive flag, so Start can try again with another
  // port.
  Stop(SIGKILL);
  return false;
}

void Ser2net::SetInputs(const std::string& lines) {
  const std::string path = folder_ + "/inputs";
  // The stream is closed by the end of this statement, so the text is complete before the rename,
  // which swaps it in as one step within the folder.
  std::ofstream(path + ".new", std::ios::binary) << lines;
  std::filesystem::rename(path + ".new", path);
}

std::pair<bool, bool> Ser2net::Levels() const {
  std::pair<bool, bool> levels{false, false};
  // Each output call overwrites the result, so the last one decides; "IN" entries are passed over
  // because they report inputs.
  for (const LineCall& call : Lines())
    if (call.op == "SET" || call.op == "BIS" || call.op == "BIC") levels = {call.dtr, call.rts};
  return levels;
}

bool Ser2net::WaitLevels(bool dtr, bool rts, std::chrono::milliseconds timeout) {
  // Only the latest levels are compared, so a pulse that comes and goes between two checks goes
  // unseen.
  return WaitUntil([&] { return Levels() == std::pair{dtr, rts}; }, timeout, 2ms);
}

void Ser2net::Stop(int signal) {
  if (!program_) return;
  if (program_->running()) {
    program_->Signal(signal);
    if (!program_->WaitForExit(5s)) {
      program_->Signal(SIGKILL);
      program_->WaitForExit(kPatience);
    }
  }
  // Destroying the Program also prints the stderr it collected.
  program_.reset();
  // Done after the process has ended, since a live ser2net could take the flag again at the next
  // connect.
  ForgetExclusiveUse(pty_);
}

bool Ser2net::Restart(std::string* why_not) {
  Stop();
  std::string why;
  // `port_` is unchanged, so a URL handed out earlier still holds.
  if (Launch(&why)) return true;
  if (why_not) *why_not = why;
  return false;
}

bool Ser2net::Listening() const {
  return program_ && ListensOn(program_->pid(), port_);
}

std::string Ser2net::ErrorOutput() const {
  return ReadAll(folder_ + "/ser2net.stderr");
}

}  // namespace gurivo::e2e
