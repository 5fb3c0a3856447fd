// The X server going away under the running panel while the port is open and a command holds the
// lines raised (the server killed, the program's connection killed as xkill does, the connection
// cut as a dropped network link does): the program must let go of the port and end at once, not
// keep driving a wired device with no window to stop it from.
#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "testing/e2e/proc.h"
#include "tests/e2e/panel_test.h"

namespace gurivo::e2e {
namespace {

// A second to let go of the port and end, and a little for a loaded machine's scheduling.
constexpr auto kLetGo = 1250ms;

enum class Loss : std::uint8_t { kServerKilled, kClientKilled, kConnectionCut };
const char* Name(Loss l) {
  switch (l) {
    case Loss::kServerKilled:
      return "ServerKilled";
    case Loss::kClientKilled:
      return "ClientKilled";
    default:
      return "ConnectionCut";
  }
}
void PrintTo(Loss l, std::ostream* out) {
  *out << Name(l);
}

class DisplayLost : public PortTest, public ::testing::WithParamInterface<Loss> {
 protected:
  // To cut the connection as a dropped network link would, gurivo reaches the server over TCP.
  std::vector<std::string> ServerArgs() const override {
    if (GetParam() == Loss::kConnectionCut) return {"-listen", "tcp"};
    return {};
  }
  std::string ProgramDisplay() const override {
    if (GetParam() == Loss::kConnectionCut) return "127.0.0.1" + server_->display_name();
    return server_->display_name();
  }

  // Destroys the TCP sockets of the clients connected to the server (ss -K, which needs
  // CAP_NET_ADMIN: as root, else through sudo where it asks for no password); false if that
  // cannot be done here.
  bool CutTcpClients() {
    const std::string port = std::to_string(6000 + std::stoi(server_->display_name().substr(1)));
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<std::string> cut = {"ss", "-K", "dst", "127.0.0.1", "dport", "=", port};
    if (geteuid() != 0) cut.insert(cut.begin(), {"sudo", "-n"});
    e2e::Run(cut, env);
    const RunResult left = e2e::Run(
        {"ss", "-Htn", "state", "established", "dst", "127.0.0.1", "dport", "=", port}, env);
    return left.status == 0 && left.output.empty();
  }
};

TEST_P(DisplayLost, PortIsReleasedAndTheProgramFailsWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  x_->PressKey("Up");
  ASSERT_TRUE(Drives(pictures_->OpenUp(), true, true));
  const pid_t pid = ProgramPid();
  const double cpu_before = CpuSeconds(pid).value_or(0);

  const auto lost = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case Loss::kServerKilled:
      x_->Abandon();
      server_->Kill(SIGKILL);
      break;
    case Loss::kClientKilled:
      x_->KillClientOf(window_);  // what xkill does
      break;
    case Loss::kConnectionCut:
      if (!CutTcpClients()) {
        GTEST_SKIP() << (geteuid() != 0 ? "ss -K needs CAP_NET_ADMIN to destroy sockets (not "
                                          "root, and no sudo without a password)"
                                        : "ss -K cannot destroy sockets on this kernel");
      }
      break;
  }
  auto since_lost = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 lost);
  };

  double cpu_last = cpu_before;  // CPU time at the last look while the program was still there
  const bool freed = WaitUntil(
      [&] {
        if (const auto cpu = CpuSeconds(pid)) cpu_last = *cpu;
        return pty_.SlaveIsFree();
      },
      kLetGo, 5ms);
  const auto freed_after = since_lost();
  const auto status = program_->WaitForExit(std::max(0ms, kLetGo - since_lost()));
  const auto ended_after = since_lost();

  EXPECT_TRUE(freed) << "the port was still held " << freed_after.count()
                     << " ms after the display went away";
  if (!status) {
    const double cpu = CpuSeconds(pid).value_or(0);
    std::this_thread::sleep_for(500ms);
    const double busy = (CpuSeconds(pid).value_or(cpu) - cpu) / 0.5;
    FAIL() << "gurivo was still running " << ended_after.count()
           << " ms after the display went away, using " << int(busy * 100) << " % of a core";
  }
  EXPECT_TRUE(status->exited() && status->code() != 0)
      << "it should end with a failure status, not " << Describe(*status);
  EXPECT_LT(cpu_last - cpu_before, 0.3)
      << "it spent " << cpu_last - cpu_before << " s of CPU between losing the display and ending";
  RecordProperty("port_released_ms", std::to_string(freed_after.count()));
}

INSTANTIATE_TEST_SUITE_P(Ways, DisplayLost,
                         ::testing::Values(Loss::kServerKilled, Loss::kClientKilled,
                                           Loss::kConnectionCut),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace gurivo::e2e
