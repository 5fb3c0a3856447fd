// The network serial port against Debian's ser2net serving a pty of the test's own (the harness in
// testing/e2e/ser2net.h): the layer's calls and the component's settings and input events reach
// the line and come back from it, a second client is refused as a port held by another program,
// and a killed server is the device removed until it is opened again.
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/report.h"
#include "platform/win32/serial.h"
#include "src/rs232c.h"
#include "testing/e2e/ser2net.h"
#include "testing/e2e/session.h"
#include "testing/pty.h"

namespace gurivo::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Collect gets no context argument, so its lines go to namespace scope; the mutex lets a report
// come from a thread other than the test's.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;

void Collect(const char* line) {
  std::lock_guard lock(g_lines_mu);
  g_lines.emplace_back(line);
}

// Returns a copy, so a caller can index it without holding the lock.
std::vector<std::string> FailureLines() {
  std::lock_guard lock(g_lines_mu);
  return g_lines;
}

// Share mode 0 asks for exclusive use. The caller owns the handle and closes it with CloseHandle.
HANDLE Open(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Tests `done` before the clock, so it runs at least once, and a success on the last try counts
// even if the deadline has just passed.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 5s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Ser2netPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Ser2netUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    options_.folder = folder_.path();
    std::string why;
    server_ = Ser2net::Start(pty_.slave_path(), options_, &why);
    ASSERT_TRUE(server_) << why;
    {
      // g_lines outlives a test, so lines of the previous one are dropped before the sink is set;
      // otherwise the exact counts below would include them.
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    win32::SetFailureSink(Collect);
  }
  // Googletest runs this after a skipped or failed SetUp too, when server_ may be null, so it
  // touches nothing but the sink.
  void TearDown() override { win32::SetFailureSink(nullptr); }

  // One logged call must carry all four values. The whole log is searched, so a match shows that
  // the setting arrived, not that it is still in force. There is no wait: callers need the call
  // logged by the time SetCommState or Open returns.
  bool SettingSeen(unsigned speed, int bits, char parity, int stop) const {
    for (const LineSettingCall& s : server_->Settings())
      if (s.speed == speed && s.bits == bits && s.parity == parity && s.stop == stop) return true;
    return false;
  }

  TempFolder folder_;
  test::Pty pty_{test::Pty::Slave::HeldOpen};
  Ser2netOptions options_;
  // Declared last, so it is destroyed first, while the pty and the folder it was started with
  // still exist.
  std::unique_ptr<Ser2net> server_;
};

TEST_F(Ser2netPort, LayerConfiguresTheLineAndDrivesBothLines) {
  HANDLE h = Open(server_->url());
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError() << server_->ErrorOutput();
  DCB d{};
  // Reading the state first fills the whole DCB, so SetCommState changes just the fields assigned
  // below.
  ASSERT_TRUE(GetCommState(h, &d));
  EXPECT_EQ(d.BaudRate, 9600u) << "the rate ser2net's configuration sets";
  d.BaudRate = 4800;
  d.ByteSize = 7;
  d.Parity = EVENPARITY;
  d.StopBits = TWOSTOPBITS;
  // Both lines start low, which gives the steps below a known state to count from.
  DcbSetDtrControl(d, DTR_CONTROL_DISABLE);
  DcbSetRtsControl(d, RTS_CONTROL_DISABLE);
  ASSERT_TRUE(SetCommState(h, &d));
  EXPECT_TRUE(SettingSeen(4800, 7, 'E', 2));
  EXPECT_TRUE(server_->WaitLevels(false, false, 5s));

  // Each step changes one line and expects the other to keep its level: CLRDTR after both are up
  // must give DTR low and RTS still high.
  const struct {
    DWORD code;
    bool dtr, rts;
  } steps[] = {
      {SETDTR, true, false}, {SETRTS, true, true}, {CLRDTR, false, true}, {SETDTR, true, true}};
  for (const auto& s : steps) {
    ASSERT_TRUE(EscapeCommFunction(h, s.code)) << ::testing::PrintToString(FailureLines());
    EXPECT_TRUE(server_->WaitLevels(s.dtr, s.rts, 5s)) << s.code;
  }
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_TRUE(server_->WaitLevels(false, false, 5s)) << "closing drops both lines";
  EXPECT_TRUE(FailureLines().empty());
}

TEST_F(Ser2netPort, ASecondClientIsRefusedAsHeldByAnotherProgram) {
  HANDLE h = Open(server_->url());
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Open(server_->url()), INVALID_HANDLE_VALUE);
  // Read straight after the refused open, before another call can replace the error.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(FailureLines().size(), 1u);
  EXPECT_THAT(FailureLines()[0],
              HasSubstr(": cannot open " + server_->url() + ": held by another program"));
  ASSERT_TRUE(EscapeCommFunction(h, SETDTR)) << "the first client is served on";
  EXPECT_TRUE(server_->WaitLevels(true, false, 5s));
  ASSERT_TRUE(CloseHandle(h));
}

TEST_F(Ser2netPort, AKilledServerIsTheDeviceRemovedUntilOpenedAgain) {
  HANDLE h = Open(server_->url());
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(EscapeCommFunction(h, SETDTR));
  ASSERT_TRUE(server_->WaitLevels(true, false, 5s));
  server_->Stop(SIGKILL);
  // The panel's frames keep calling: each fails, one line in all.
  ASSERT_TRUE(Eventually([&] { return !EscapeCommFunction(h, SETDTR); }));
  // Eventually returns as soon as a call fails, without another sleep, so this is the error of
  // that SETDTR.
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  // Even rounds clear DTR and odd ones raise RTS, so the single line expected next shows that
  // failures of other commands add no report of their own.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(EscapeCommFunction(h, i % 2 ? SETRTS : CLRDTR));
  ASSERT_EQ(FailureLines().size(), 1u);
  EXPECT_THAT(FailureLines()[0], HasSubstr(": cannot raise DTR on " + server_->url() + ": "));
  EXPECT_THAT(FailureLines()[0], HasSubstr("127.0.0.1:" + std::to_string(server_->port())));
  ASSERT_TRUE(CloseHandle(h));

  std::string why;
  ASSERT_TRUE(server_->Restart(&why)) << why;
  // The new session raises RTS alone; expecting DTR low shows that the level raised before the
  // kill is not carried over.
  h = Open(server_->url());
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(EscapeCommFunction(h, SETRTS));
  EXPECT_TRUE(server_->WaitLevels(false, true, 5s)) << "opened again, it drives again";
  ASSERT_TRUE(CloseHandle(h));
}

TEST_F(Ser2netPort, ComponentSettingsReachTheLine) {
  Trs232c rs(nullptr);
  rs.portname = server_->url();
  rs.bps = 19200;
  rs.charbit = 7;
  rs.paritymode = "ODD";
  rs.stopbit = "2";
  ASSERT_TRUE(rs.Open()) << server_->ErrorOutput();
  EXPECT_TRUE(SettingSeen(19200, 7, 'O', 2));
  ASSERT_TRUE(rs.SetDTR(true));
  ASSERT_TRUE(rs.SetRTS(true));
  EXPECT_TRUE(server_->WaitLevels(true, true, 5s));
  ASSERT_TRUE(rs.Close());
  EXPECT_TRUE(server_->WaitLevels(false, false, 5s));
}

// ser2net reads the inputs about once a second, so each level is held for 2.5 s. In some sessions
// it sends no notification at all (seen after another client's session); such a session is
// opened again, and the test says so.
TEST_F(Ser2netPort, ComponentInputEventsArriveFromTheServer) {
  // Declared ahead of rs, so both outlive it and its handlers can still use them if an ASSERT
  // returns with the port open.
  std::mutex mu;
  std::vector<std::string> events;
  auto recorder = [&](const char* name) {
    // The name is copied because it is a parameter of recorder and is gone once that returns; mu
    // and events belong to the test and are held by reference.
    return [&, name](vcl::TObject*) {
      std::lock_guard lock(mu);
      events.emplace_back(name);
    };
  };
  auto count = [&](const std::string& name) {
    std::lock_guard lock(mu);
    return std::count(events.begin(), events.end(), name);
  };
  Trs232c rs(nullptr);
  rs.portname = server_->url();
  rs.OnCTS = recorder("CTS");
  rs.OnDSR = recorder("DSR");
  rs.OnRLSD = recorder("RLSD");
  rs.OnRING = recorder("RING");
  bool heard = false;
  for (int session = 0; session < 3 && !heard; ++session) {
    // Before a retry the inputs go low for 2.5 s, long enough for the server to read them so,
    // which makes raising them again a change it can notify.
    if (session > 0) {
      std::cerr << "ser2net sent no modem state in session " << session << "; opening again\n";
      ASSERT_TRUE(rs.Close());
      server_->SetInputs("");
      std::this_thread::sleep_for(2500ms);
    }
    ASSERT_TRUE(rs.Open()) << server_->ErrorOutput();
    // Raised after Open, so the change falls within the session that should hear of it.
    server_->SetInputs("cts dsr dcd");
    heard = Eventually([&] { return count("CTS") && count("DSR") && count("RLSD"); }, 4s);
  }
  ASSERT_TRUE(heard) << "no CTS, DSR and RLSD events in three sessions";
  // The other three inputs stay up, so RI is the one that changes.
  server_->SetInputs("cts dsr dcd ri");
  EXPECT_TRUE(Eventually([&] { return count("RING") == 1; }, 4s));
  // Dropping RI must add no event. The wait spans about two of the server's reads, so a wrong
  // second RING would have time to arrive.
  server_->SetInputs("cts dsr dcd");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count("RING"), 1) << "one ring pulse, one RING";
  server_->SetInputs("");
  // CTS and DSR report both edges: one event from the rise above and one from this fall make two.
  EXPECT_TRUE(Eventually([&] { return count("CTS") == 2 && count("DSR") == 2; }, 4s));
  ASSERT_TRUE(rs.Close());
}

}  // namespace
}  // namespace gurivo::e2e
