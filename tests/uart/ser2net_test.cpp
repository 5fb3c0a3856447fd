// Debian's ser2net serving the guest's COM1 (a 16550A on the Linux 8250 driver) to gurivo's serial
// layer over the guest's loopback, "rfc2217://127.0.0.1:PORT", with the wire watched from the
// host (testing/uart): a real driver under the server. What the server does with the lines at a
// client's connect and disconnect and when it is killed, and the layer's line calls reaching the
// wire through it. Runs inside the rig's guest, which has no network but its loopback: ser2net
// binds 127.0.0.1 only once lo is up with one more address (its name lookup asks for configured
// addresses), which the suite gives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/win32/serial.h"
#include "testing/e2e/process.h"
#include "testing/e2e/ser2net.h"
#include "testing/e2e/wait.h"
#include "testing/uart/wire.h"

namespace gurivo::uart {
namespace {

using namespace std::chrono_literals;

constexpr char kSer2net[] = "/usr/sbin/ser2net";

// The last DTR/RTS levels the wire showed, and when each call came.
std::vector<e2e::LineCall> Levels(const Wire& wire) {
  std::vector<e2e::LineCall> out;
  for (const e2e::LineCall& c : wire.Lines())
    if (c.op == "SET") out.push_back(c);
  return out;
}

class Ser2netOnCom1 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The guest is a machine of its own: its loopback is ours to set up.
    e2e::Run({"/usr/sbin/ip", "link", "set", "lo", "up"}, {"PATH=/usr/sbin:/usr/bin"});
    e2e::Run({"/usr/sbin/ip", "addr", "add", "10.217.0.1/32", "dev", "lo"},
             {"PATH=/usr/sbin:/usr/bin"});
  }

  void SetUp() override {
    ASSERT_TRUE(wire_.Available());
    if (access(kSer2net, X_OK) != 0) GTEST_SKIP() << kSer2net << " is not installed";
    ASSERT_TRUE(InRigGuest());
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    StopServer(SIGTERM);
  }

  // Starts ser2net on the guest's COM1 and waits until it listens.
  void StartServer(bool hangup_when_done = true, const std::string& connector_options = "") {
    e2e::Ser2netOptions options;
    options.hangup_when_done = hangup_when_done;
    options.connector_options = connector_options;
    port_ = e2e::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    std::ofstream(folder_ + "/ser2net.yaml")
        << e2e::Ser2netConfiguration(port_, kGuestCom1, options);
    e2e::SpawnOptions spawn;
    spawn.argv = {
        kSer2net, "-n", "-u", "-c", folder_ + "/ser2net.yaml", "-P", folder_ + "/ser2net.pid"};
    spawn.env = {"PATH=/usr/sbin:/usr/bin"};
    spawn.stderr_path = folder_ + "/ser2net.stderr";
    server_ = e2e::Spawn(spawn);
    ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ListensOn(server_, port_); }, e2e::kPatience))
        << "ser2net does not listen on 127.0.0.1:" << port_;
  }
  void StopServer(int signal) {
    if (server_ <= 0) return;
    kill(server_, signal);
    e2e::WaitForExit(server_, e2e::kPatience);
    server_ = -1;
  }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // Opens the port as the component does: 9600 8N1, DTR and RTS control disabled.
  void Open() {
    h_ = CreateFileA(Url().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DCB d{};
    ASSERT_TRUE(GetCommState(h_, &d));
    d.BaudRate = 9600;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.Flags = DCB_fBinary;
    DcbSetDtrControl(d, DTR_CONTROL_DISABLE);
    DcbSetRtsControl(d, RTS_CONTROL_DISABLE);
    ASSERT_TRUE(SetCommState(h_, &d)) << "error " << GetLastError();
  }
  void Escape(DWORD code) { ASSERT_TRUE(EscapeCommFunction(h_, code)) << GetLastError(); }

  Wire wire_;
  std::string folder_ = [] {
    char pattern[] = "/tmp/gurivo-ser2net.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  int port_ = 0;
  pid_t server_ = -1;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The raise and the drop after it: when both lines first stood high after `from`, and when both
// were low again after that (-1 where it did not happen).
std::pair<std::int64_t, std::int64_t> RaisedThenLowered(const std::vector<e2e::LineCall>& calls,
                                                        std::size_t from) {
  std::int64_t raised = -1;
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (raised < 0 && calls[i].dtr && calls[i].rts) raised = calls[i].ns;
    if (raised >= 0 && !calls[i].dtr && !calls[i].rts) return {raised, calls[i].ns};
  }
  return {raised, -1};
}

// ser2net opens the UART when a client connects: the kernel's open raises both lines, until the
// client's first commands lower them (or ser2net itself, told dtr=off,rts=off, just before). Then
// each line call reaches the wire.
TEST_F(Ser2netOnCom1, ConnectRaisesBothUntilTheFirstCommandsThenLineCallsReachTheWire) {
  for (const std::string options : {"", "dtr=off,rts=off"}) {
    SCOPED_TRACE(options);
    ASSERT_NO_FATAL_FAILURE(StartServer(true, options));
    EXPECT_TRUE(wire_.WaitLevels(false, false)) << "the line is driven before any client";
    const std::size_t before = Levels(wire_).size();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(wire_.WaitLevels(false, false));
    const auto [raised, lowered] = RaisedThenLowered(Levels(wire_), before);
    EXPECT_GE(raised, 0) << "the open did not raise DTR and RTS on the wire";
    if (raised >= 0 && lowered >= 0) {
      const double ms = double(lowered - raised) / 1e6;
      std::printf("connector '%s': both lines raised by ser2net's open for %.1f ms\n",
                  options.c_str(), ms);
      RecordProperty("raised_at_connect_ms" + std::string(options.empty() ? "" : "_lowered"),
                     std::to_string(ms));
    }
    if (!options.empty()) break;

    struct Step {
      DWORD code;
      bool dtr, rts;
    };
    for (const Step& s : {Step{SETDTR, true, false}, Step{SETRTS, true, true},
                          Step{CLRDTR, false, true}, Step{CLRRTS, false, false}}) {
      SCOPED_TRACE(s.code);
      ASSERT_NO_FATAL_FAILURE(Escape(s.code));
      EXPECT_TRUE(wire_.WaitLevels(s.dtr, s.rts));
    }
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    StopServer(SIGTERM);
  }
}

// At a disconnect ser2net puts back the levels it read at its open (both raised, by the kernel's
// open) before the last close's HUPCL drops them: both end low, with dtr=off,rts=off too.
TEST_F(Ser2netOnCom1, DisconnectRestoresTheOpenLevelsThenHupclDropsThem) {
  for (const std::string options : {"", "dtr=off,rts=off"}) {
    SCOPED_TRACE(options);
    ASSERT_NO_FATAL_FAILURE(StartServer(true, options));
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Escape(SETDTR));
    ASSERT_TRUE(wire_.WaitLevels(true, false));
    const std::size_t before = Levels(wire_).size();
    ASSERT_TRUE(CloseHandle(h_));
    h_ = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(wire_.WaitLevels(false, false)) << "the lines stayed driven after the disconnect";
    std::this_thread::sleep_for(300ms);
    const auto calls = Levels(wire_);
    ASSERT_GT(calls.size(), before);
    EXPECT_FALSE(calls.back().dtr || calls.back().rts);
    if (const auto [restored, dropped] = RaisedThenLowered(calls, before); dropped >= 0) {
      // The wire's times are the host's clock: only differences between them mean anything.
      std::printf("connector '%s': open levels put back, dropped %.3f ms later\n", options.c_str(),
                  double(dropped - restored) / 1e6);
      RecordProperty("restored_for_ms" + std::string(options.empty() ? "" : "_lowered"),
                     std::to_string(double(dropped - restored) / 1e6));
    }
    StopServer(SIGTERM);
  }
}

// Killed, ser2net restores nothing: with hangup-when-done the close drops both lines. Without it
// what stays on the wire differs between releases (a Left stayed on Debian 12's ser2net 4.3 and
// kernel 6.1; both dropped on Debian 13's ser2net 4.6 and kernel 6.12): only reported.
TEST_F(Ser2netOnCom1, KilledWithHangupWhenDoneItDropsTheLines) {
  for (const bool hangup : {true, false}) {
    SCOPED_TRACE(hangup ? "hangup-when-done" : "without hangup-when-done");
    ASSERT_NO_FATAL_FAILURE(StartServer(hangup));
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Escape(SETDTR));
    ASSERT_TRUE(wire_.WaitLevels(true, false));
    StopServer(SIGKILL);
    if (hangup) {
      EXPECT_TRUE(wire_.WaitLevels(false, false)) << "the kill left the lines driven";
    } else {
      std::this_thread::sleep_for(1s);
      std::printf("without hangup-when-done the kill left DTR=%d RTS=%d\n", int(wire_.Dtr()),
                  int(wire_.Rts()));
      RecordProperty("killed_without_hangup_left",
                     std::string(wire_.Dtr() ? "DTR" : "") + (wire_.Rts() ? " RTS" : ""));
    }
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
}

}  // namespace
}  // namespace gurivo::uart
