#include "testing/e2e/x_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "testing/e2e/process.h"

namespace gurivo::e2e {

std::unique_ptr<XServer> XServer::Start(std::string* why_not,
                                        const std::vector<std::string>& extra_args) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why_not = "cannot create a pipe for Xvfb -displayfd";
    return nullptr;
  }
  SpawnOptions options;
  options.argv = {"Xvfb",        "-displayfd", "3",   "-screen",  "0",
                  "1024x768x24", "-nolisten",  "tcp", "-noreset", "-nocursor"};
  options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
  options.env = {"PATH=/usr/bin:/bin:/usr/local/bin"};
  options.pass_fd = fds[1];
  options.new_session = true;
  pid_t pid = -1;
  try {
    pid = Spawn(options);
  } catch (const std::system_error& e) {
    close(fds[0]);
    close(fds[1]);
    *why_not = std::string("Xvfb cannot be started (is the xvfb package installed?): ") + e.what();
    return nullptr;
  }
  close(fds[1]);

  // Xvfb writes the display number and a newline once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    char buffer[16];
    ssize_t n = 0;
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0 ||
        (n = read(fds[0], buffer, sizeof buffer)) <= 0)
      break;
    number.append(buffer, std::size_t(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    Stop(pid, std::chrono::seconds(2));
    *why_not = "Xvfb started but did not report a display within 30 s";
    return nullptr;
  }
  number.pop_back();
  return std::unique_ptr<XServer>(new XServer(pid, ":" + number));
}

XServer::~XServer() {
  Stop(pid_, std::chrono::seconds(5));
}

void XServer::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  if (!WaitForExit(pid_, std::chrono::seconds(10))) Stop(pid_, std::chrono::seconds(1));
  pid_ = -1;
}

}  // namespace gurivo::e2e
