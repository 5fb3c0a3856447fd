// The network serial port (rfc2217://) against a scripted server on loopback: the name, opening
// and its failures, settings, lines that never wait for the server, inputs, and a lost connection.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/line_drop.h"
#include "platform/win32/report.h"
#include "platform/win32/rfc2217.h"
#include "platform/win32/serial.h"
#include "platform/win32/telnet.h"
#include "testing/black_hole.h"
#include "tests/win32/script_server.h"
#include "tests/win32/waits.h"

namespace {

using gurivo::test::BlackHole;
using gurivo::test::ScriptServer;
using Request = ScriptServer::Request;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace tn = win32::detail::telnet;

// Guards g_lines. The failure sink appends to it while the test bodies read and clear it, so each
// touch of the vector takes this lock.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;

// The sink that SetUp and the lookup test install. It copies the text into a string of its own, so
// nothing here depends on how long the caller keeps the pointer.
void Collect(const char* line) {
  std::lock_guard lock(g_lines_mu);
  g_lines.emplace_back(line);
}

// Hands out a copy made under the lock, so a matcher can take its time without holding up Collect.
// Tests assert the size before they index, as Lines()[0] on an empty copy would be undefined.
std::vector<std::string> Lines() {
  std::lock_guard lock(g_lines_mu);
  return g_lines;
}

// Share mode 0 and OPEN_EXISTING, as a program opens a serial port. On failure it returns
// INVALID_HANDLE_VALUE and leaves the reason in GetLastError, which the caller must read before it
// makes another Win32 call.
HANDLE Open(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A port name no server listens on: a port bound and closed again.
std::string UnusedName() {
  // The braces leave sin_port at 0, so the kernel picks a free port, and getsockname reads back
  // which one. The socket never listens, so once it is closed a connect to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Starts from all zeros, so whatever is not set here is off. Both lines are set to disabled:
// SetCommState with the plain result asks for DTR and RTS off, and a test that wants one raised
// changes the DCB afterwards.
DCB Settings(DWORD rate, BYTE size, BYTE parity, BYTE stop) {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = rate;
  d.ByteSize = size;
  d.Parity = parity;
  d.StopBits = stop;
  d.Flags = DCB_fBinary;
  d.XonChar = 17;
  d.XoffChar = 19;
  DcbSetDtrControl(d, DTR_CONTROL_DISABLE);
  DcbSetRtsControl(d, RTS_CONTROL_DISABLE);
  return d;
}

// Holds the one handle a test works with. A test that closes it must put h_ back to
// INVALID_HANDLE_VALUE, or TearDown closes it a second time. A ScriptServer is a local of the test
// body, so it is gone before TearDown closes a handle left open.
class Rfc2217 : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    win32::SetFailureSink(Collect);
  }
  // The handle is closed while the sink is still set, so a failure line written during the close
  // goes to Collect.
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    win32::SetFailureSink(nullptr);
  }
  // Overwrites h_ without closing it, so an earlier handle must be closed first. The ASSERT ends
  // only this helper, not the calling test, which then goes on with an invalid handle.
  void OpenOn(ScriptServer& server) {
    h_ = Open(server.Name());
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST(Rfc2217Name, HostAndPortOrWhatIsWrong) {
  // Accepted names come back in plain form: brackets are taken off the host and leading zeros off
  // the port, so "007" gives "7". The value counts and not the number of digits: twenty digits
  // that make 1 are accepted, while twenty nines, too large even for 64 bits, must still be told
  // as out of range and not wrap round.
  const struct {
    const char* name;
    const char* host;  // nullptr: refused, for `why`
    const char* port;
    const char* why;
  } cases[] = {
      {"rfc2217://127.0.0.1:7000", "127.0.0.1", "7000", ""},
      {"rfc2217://bench-pc.lan:2217", "bench-pc.lan", "2217", ""},
      {"rfc2217://[::1]:1", "::1", "1", ""},
      {"rfc2217://[fe80::1:2]:65535", "fe80::1:2", "65535", ""},
      {"rfc2217://host:007", "host", "7", ""},
      {"rfc2217://host:00000000000000000001", "host", "1", ""},
      {"rfc2217://host", nullptr, nullptr, "names no port"},
      {"rfc2217://host:", nullptr, nullptr, "names no port"},
      {"rfc2217://[::1]7000", nullptr, nullptr, "names no port"},
      {"rfc2217://", nullptr, nullptr, "has an empty host"},
      {"rfc2217://:7000", nullptr, nullptr, "has an empty host"},
      {"rfc2217://[]:7000", nullptr, nullptr, "has an empty host"},
      {"rfc2217://host:0", nullptr, nullptr, "has a port outside 1-65535"},
      {"rfc2217://host:65536", nullptr, nullptr, "has a port outside 1-65535"},
      {"rfc2217://host:99999999999999999999", nullptr, nullptr, "has a port outside 1-65535"},
      {"rfc2217://host:+70", nullptr, nullptr, "has a port that is not a number"},
      {"rfc2217://host:http", nullptr, nullptr, "has a port that is not a number"},
      {"rfc2217://host:7000/", nullptr, nullptr, "goes on after its port"},
      {"rfc2217://host:7000?timeout=1", nullptr, nullptr, "goes on after its port"},
      {"rfc2217://host:7000:1", nullptr, nullptr, "goes on after its port"},
      {"rfc2217://::1:7000", nullptr, nullptr, "has an IPv6 address outside brackets"},
      {"rfc2217://fe80::1:7000", nullptr, nullptr, "has an IPv6 address outside brackets"},
      {"rfc2217://[::1:7000", nullptr, nullptr, "never closes it"},
      {"rfc2217://[::g]:7000", nullptr, nullptr, "has 'g' in its IPv6 address"},
      {"rfc2217://ho st:7000", nullptr, nullptr, "has ' ' in its host"},
      {"rfc2217://-x;rm:7000", nullptr, nullptr, "has ';' in its host"},
      {"rfc2217://h\xc3\xa9:7000", nullptr, nullptr, "has a character outside printable ASCII"},
      {"rfc2217://user@host:7000", nullptr, nullptr, "has '@' in its host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win32::NetworkPortName parts;
    // An empty string means the name was accepted. Only then are the parts compared; for a refused
    // name just the reason counts.
    const std::string why = win32::ReadNetworkPortName(c.name, &parts);
    EXPECT_EQ(why.empty(), c.host != nullptr) << why;
    if (c.host != nullptr) {
      EXPECT_EQ(parts.host, c.host);
      EXPECT_EQ(parts.port, c.port);
    } else {
      EXPECT_THAT(why, HasSubstr(c.why));
    }
  }
}

// After an open the server has seen a single request, a rate of 0, which in RFC 2217 asks for the
// rate in use without changing it. The 9600 that GetCommState reports is the server's answer to
// it.
TEST_F(Rfc2217, OpenNegotiatesAndSetCommStateSendsTheSettingsThenTheLines) {
  ScriptServer server;
  OpenOn(server);
  DCB got{};
  ASSERT_TRUE(GetCommState(h_, &got));
  EXPECT_EQ(got.BaudRate, 9600u) << "the rate in use, from the server";
  EXPECT_EQ(server.Requests(), (std::vector<Request>{{tn::kSetBaudrate, 0}}));

  DCB d = Settings(19200, 7, EVENPARITY, TWOSTOPBITS);
  DcbSetDtrControl(d, DTR_CONTROL_ENABLE);
  ASSERT_TRUE(SetCommState(h_, &d));
  // RFC 2217 numbers these values in its own way. EVENPARITY is 2 in Win32 and goes out as 3;
  // TWOSTOPBITS is 2 in both. The final 1 skips the rate request made by the open. The lines come
  // last, so they change only once the port has its new settings.
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetBaudrate, 19200},
                                      {tn::kSetDatasize, 7},
                                      {tn::kSetParity, 3},
                                      {tn::kSetStopsize, 2},
                                      {tn::kSetControl, tn::kNoFlowControl},
                                      {tn::kSetControl, tn::kDtrOn},
                                      {tn::kSetControl, tn::kRtsOff}},
                                     1));
  d = Settings(300, 5, MARKPARITY, ONE5STOPBITS);
  ASSERT_TRUE(SetCommState(h_, &d));
  // MARKPARITY, 3, goes out as 4, and ONE5STOPBITS, 1, as 3. The list starts at index 8: one
  // request from the open and seven from the first SetCommState. DTR goes off because Settings
  // disables it; RTS was already off and is not in the list.
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetBaudrate, 300},
                                      {tn::kSetDatasize, 5},
                                      {tn::kSetParity, 4},
                                      {tn::kSetStopsize, 3},
                                      {tn::kSetControl, tn::kNoFlowControl},
                                      {tn::kSetControl, tn::kDtrOff}},
                                     8));
  ASSERT_TRUE(GetCommState(h_, &got));
  EXPECT_EQ(got.BaudRate, 300u);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Rfc2217, ItsIpv6LoopbackAddressOpensToo) {
  ScriptServer server(ScriptServer::Mode::Rfc2217, true);
  // Port 0 tells that the server could not listen on the IPv6 loopback, as on a machine without
  // IPv6, so the test is skipped and not failed.
  if (server.Port() == 0) GTEST_SKIP() << "no ::1 here";
  OpenOn(server);
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}}, 1));
}

// SetCommState, unlike the line calls, waits for its answers and so fails in the same call that
// sent the requests. The same settings are accepted on the same handle once the server answers
// again: a timeout does not end the port.
TEST_F(Rfc2217, SettingsLeftUnansweredFailSetCommState) {
  ScriptServer server;
  OpenOn(server);
  server.Mute(true);
  DCB d = Settings(9600, 8, NOPARITY, ONESTOPBIT);
  EXPECT_FALSE(SetCommState(h_, &d));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0],
              HasSubstr(": cannot configure " + server.Name() +
                        ": the server did not answer a request to configure the port within 3 s"));
  server.Mute(false);
  EXPECT_TRUE(SetCommState(h_, &d));
}

TEST_F(Rfc2217, LineCallsAreSentWithoutWaitingAndAnUnansweredOneFailsTheNextCall) {
  ScriptServer server;
  OpenOn(server);
  server.Mute(true);
  // Each returns before any answer could come: the server gives none.
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_TRUE(EscapeCommFunction(h_, SETRTS));
  EXPECT_TRUE(
      server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}, {tn::kSetControl, tn::kRtsOn}}, 1));
  // Sleeps past the time allowed for an answer, with 300 ms to spare. No call is waiting
  // meanwhile, so the missing answer can only come out in the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(win32::detail::kAnswerMs + 300));
  // This call fails for an earlier one, and the message names both: dropping DTR is what was asked
  // now, raising DTR is what went unanswered. The RTS request went unanswered too, yet there is
  // one line in all.
  EXPECT_FALSE(EscapeCommFunction(h_, CLRDTR));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0],
              HasSubstr(": cannot drop DTR on " + server.Name() +
                        ": the server did not answer a request to raise DTR within 3 s"));
  // Told once: the port goes on, and answers count again.
  server.Mute(false);
  EXPECT_TRUE(EscapeCommFunction(h_, CLRDTR));
  // Waits out the answer time once more. Had the answer to CLRDTR not been counted, the SETDTR
  // below would fail and a second line would appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(win32::detail::kAnswerMs + 300));
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(Rfc2217, ARefusedLineFailsTheNextCall) {
  ScriptServer server;
  // The server will answer a request for DTR on with DTR off. An answer that differs from what was
  // asked is how a refusal shows.
  server.AnswerControl(tn::kDtrOn, tn::kDtrOff);
  OpenOn(server);
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  ASSERT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}}, 1));
  bool failed = false;
  // The refusal arrives at a moment the test cannot know, so SETRTS is repeated until a call
  // fails. The calls before that may succeed, and only the failing one may write a line.
  ASSERT_TRUE(gurivo::test::Eventually([&] {
    failed = !EscapeCommFunction(h_, SETRTS);
    return failed;
  }));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("the server refused a request to raise DTR"));
}

TEST_F(Rfc2217, ModemAndLineStateNotificationsAreEvents) {
  ScriptServer server;
  OpenOn(server);
  gurivo::test::SetMaskAndSettle(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR);
  // Marks a step that must not end the wait. It cannot be mistaken for an event, since each event
  // has a bit set.
  const DWORD kRingWait = 0;
  // The order matters, as each value is judged against the level the step before left. The fifth
  // and sixth steps send the same byte: the fifth follows a value with the ring bit on, so it is
  // only the end of that ring; the sixth follows one with the bit off, so a whole ring must have
  // come and gone, and EV_RING is due.
  const struct {
    std::uint8_t code;
    std::uint8_t value;
    DWORD events;  // what the wait then reports
  } steps[] = {
      {tn::kNotifyModemstate + tn::kServerCode, tn::kCts | tn::kDeltaCts, EV_CTS},
      {tn::kNotifyModemstate + tn::kServerCode, tn::kCts | tn::kDsr | tn::kDeltaDsr, EV_DSR},
      // No delta bit: the change of level is the event.
      {tn::kNotifyModemstate + tn::kServerCode, tn::kCts | tn::kDsr | tn::kRlsd, EV_RLSD},
      // A ring as ser2net reports it: the trailing-edge bit at the rise and again at the fall.
      {tn::kNotifyModemstate + tn::kServerCode,
       tn::kCts | tn::kDsr | tn::kRlsd | tn::kRing | tn::kTrailingEdgeRing, EV_RING},
      {tn::kNotifyModemstate + tn::kServerCode,
       tn::kCts | tn::kDsr | tn::kRlsd | tn::kTrailingEdgeRing, kRingWait},
      // A ring between two of the server's looks.
      {tn::kNotifyModemstate + tn::kServerCode,
       tn::kCts | tn::kDsr | tn::kRlsd | tn::kTrailingEdgeRing, EV_RING},
      {tn::kNotifyLinestate + tn::kServerCode, tn::kBreakDetect, EV_BREAK},
      {tn::kNotifyLinestate + tn::kServerCode, tn::kFramingError, EV_ERR},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.value));
    auto wait = gurivo::test::WaitAsync(h_);
    server.Notify(step.code, step.value);
    if (step.events == kRingWait) {
      EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout) << "the fall is no new ring";
      // Setting the mask ends a pending wait with no events, which gives the 0 below. Without it
      // wait.get() would block, and the next step would start a second wait beside this one.
      ASSERT_TRUE(SetCommMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR));
      EXPECT_EQ(wait.get(), 0u);
      continue;
    }
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(wait.get(), step.events);
  }
  // Both errors are still there although each had its event: a wait reports that something
  // happened, and ClearCommError reports what it was and resets it.
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(h_, &errors, nullptr));
  EXPECT_EQ(errors, static_cast<DWORD>(CE_BREAK | CE_FRAME));
}

TEST_F(Rfc2217, ALostConnectionIsTheDeviceRemovedAndOpeningAgainConnectsAgain) {
  const struct {
    const char* how;
    bool reset;
    const char* reason;
  } ways[] = {
      {"end of stream", false, "the server at 127.0.0.1:%d closed the connection"},
      {"reset", true, "the connection to 127.0.0.1:%d was lost: Connection reset by peer"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    ScriptServer server;
    OpenOn(server);
    {
      // SetUp runs once for the whole test, so the lines of the first round are cleared here.
      // Otherwise the count of one below would fail in the second.
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    gurivo::test::SetMaskAndSettle(h_, EV_CTS);
    auto wait = gurivo::test::WaitAsync(h_);
    if (way.reset)
      server.Reset();
    else
      server.Close();
    // The lines fail from then on, with one line for the port; the wait is not ended by it and
    // does not spin.
    ASSERT_TRUE(gurivo::test::Eventually([&] { return !EscapeCommFunction(h_, SETDTR); }));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_FALSE(EscapeCommFunction(h_, SETRTS));
    EXPECT_FALSE(EscapeCommFunction(h_, CLRDTR));
    char reason[128];
    std::snprintf(reason, sizeof reason, way.reason, server.Port());
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_THAT(Lines()[0],
                HasSubstr(std::string(": cannot raise DTR on ") + server.Name() + ": " + reason));
    EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
    // Closing the handle is what ends the wait still pending on it. If it did not, wait.get()
    // below would hang.
    ASSERT_TRUE(CloseHandle(h_));
    h_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(wait.get(), 0xDEADu);

    // The same server object takes the second connection: Close and Reset end the connection but
    // leave it listening. A new open starts clean, with nothing carried over from the lost port.
    OpenOn(server);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
    ASSERT_TRUE(CloseHandle(h_));
    h_ = INVALID_HANDLE_VALUE;
  }
}

TEST_F(Rfc2217, CloseAndDropAllLinesDropBothLines) {
  ScriptServer server;
  OpenOn(server);
  ASSERT_TRUE(EscapeCommFunction(h_, SETDTR));
  ASSERT_TRUE(EscapeCommFunction(h_, SETRTS));
  // Takes no handle, yet reaches the port this test has open. The handle stays valid, as the
  // CloseHandle below shows.
  win32::DropAllLines();
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn},
                                      {tn::kSetControl, tn::kRtsOn},
                                      {tn::kSetControl, tn::kDtrOff},
                                      {tn::kSetControl, tn::kRtsOff}},
                                     1));
  // Empties the record so that the comparison below sees only what the close sends. Closing drops
  // both lines again although they are already off.
  server.ClearRequests();
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  // Once the server has seen the client's end of the connection, nothing more can arrive, so the
  // requests can be compared exactly and without waiting.
  EXPECT_TRUE(server.WaitClientClosed());
  EXPECT_EQ(server.Requests(),
            (std::vector<Request>{{tn::kSetControl, tn::kDtrOff}, {tn::kSetControl, tn::kRtsOff}}));
}

// The test never reads from the port, so the data piles up on the client's side. The line calls
// must still get through, and the connection must survive.
TEST_F(Rfc2217, WhatTheServerSendsCannotStallOrGrowIt) {
  ScriptServer server;
  OpenOn(server);
  // Data, an endless stream of refusable options, an oversized and a broken subnegotiation, and
  // the Telnet commands nobody uses.
  std::string junk(1 << 20, 'x');
  // Even rounds send WILL and odd rounds DO, for options 100 to 149: round 0 is WILL 100, round 1
  // is DO 101, round 50 is WILL 100 again. At three bytes each that makes 60000 bytes, each triple
  // a request a client would normally have to answer.
  for (int i = 0; i < 20000; ++i) {
    junk += static_cast<char>(tn::kIac);
    junk += static_cast<char>(i % 2 ? tn::kDo : tn::kWill);
    junk += static_cast<char>(100 + i % 50);
  }
  const std::vector<std::uint8_t> long_signature(5000, 'y');
  junk += tn::ComPortRequest(tn::kSignature + tn::kServerCode, long_signature);
  // No zero byte occurs in this literal or the next, so appending them as C strings takes them
  // whole.
  junk += "\xff\xfa\x2c\x6b\xff\x01";  // IAC inside a subnegotiation, then NOP
  junk += "\xff\xf1\xff\xf9\xff\xf6\xff\xf0";
  server.Send(junk);
  server.Notify(tn::kNotifyModemstate + tn::kServerCode, 0xff);
  ASSERT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}}, 1));
  // Leaves time for the junk and the answer to SETDTR to be worked through. A connection lost or a
  // line refused by then would make CLRDTR fail.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(EscapeCommFunction(h_, CLRDTR));
  EXPECT_TRUE(Lines().empty());
}

// Opening what is not an RFC 2217 serial port server fails, within seconds, saying why.
TEST_F(Rfc2217, OpenFailsOnWhatIsNotASerialPortServer) {
  // The first four have no usable serial port control, so the error is ERROR_NOT_SUPPORTED. In the
  // last the server does speak the protocol but the port is taken, which is access denied, as for
  // a local port in use.
  const struct {
    ScriptServer::Mode mode;
    DWORD error;
    const char* reason;
  } cases[] = {
      {ScriptServer::Mode::Silent, ERROR_NOT_SUPPORTED,
       "no RFC 2217 server at 127.0.0.1:%d: it did not negotiate within 2 s"},
      {ScriptServer::Mode::Text, ERROR_NOT_SUPPORTED,
       "no RFC 2217 server at 127.0.0.1:%d: it did not negotiate within 2 s"},
      {ScriptServer::Mode::RefuseComPort, ERROR_NOT_SUPPORTED,
       "the server at 127.0.0.1:%d refuses RFC 2217 serial port control"},
      {ScriptServer::Mode::NoAnswers, ERROR_NOT_SUPPORTED,
       "the server at 127.0.0.1:%d did not answer within 2 s"},
      {ScriptServer::Mode::InUse, ERROR_ACCESS_DENIED, "held by another program"},
  };
  for (const auto& c : cases) {
    ScriptServer server(c.mode);
    SCOPED_TRACE(c.reason);
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(server.Name()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    // A loose ceiling over the 2 s waits named in the reasons: it catches an open that hangs, not
    // one that is a little slow on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    char reason[128];
    // The InUse reason has no %d. snprintf ignores arguments left over, so one call serves all the
    // cases.
    std::snprintf(reason, sizeof reason, c.reason, server.Port());
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_THAT(Lines()[0], HasSubstr(": cannot open " + server.Name() + ": " + reason));
    // The server was told nothing but the negotiation (no line was set, none dropped).
    for (const Request& r : server.Requests()) EXPECT_EQ(r.command, tn::kSetBaudrate);
  }
}

TEST_F(Rfc2217, OpenFailsOnANameNoServerOrAnAddressTheGuardRefuses) {
  const std::string unused = UnusedName();
  // Names of their own, so that a repeated run's failures are new ones and get their lines.
  const std::string port = unused.substr(unused.rfind(':'));
  const struct {
    std::string name;
    DWORD error;
    std::string reason;
  } cases[] = {
      {unused, ERROR_FILE_NOT_FOUND,
       "Connection refused (127.0.0.1:" + unused.substr(unused.rfind(':') + 1) + ")"},
      {"rfc2217://192.0.2.1" + port, ERROR_ACCESS_DENIED,
       "Permission denied (192.0.2.1" + port + ")"},
      {"rfc2217://127.0.0.1" + port + "/", ERROR_INVALID_NAME,
       "not a network port name of the form rfc2217://HOST:PORT, HOST a name, an IPv4 address or "
       "[IPv6]: it goes on after its port"},
      {"rfc2217://localhost" + unused.substr(unused.rfind(':')), ERROR_FILE_NOT_FOUND,
       "Connection refused (localhost:" + unused.substr(unused.rfind(':') + 1) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_THAT(Lines()[0], HasSubstr(": cannot open " + c.name + ": " + c.reason));
    EXPECT_THAT(Lines()[0], ::testing::Not(HasSubstr("group")));
  }
}

// A host that never answers (switched off, or a firewall that drops) fails the open within the
// open's bound, saying so; once the server is there, the same name opens.
TEST_F(Rfc2217, OpenOfAHostThatNeverAnswersEndsWithinTheBoundAndOpensOnceTheServerComes) {
  BlackHole hole;
  ASSERT_NE(hole.port(), 0) << "no unanswering loopback port could be made";
  const std::string name = "rfc2217://127.0.0.1:" + std::to_string(hole.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  // The 1500 ms on top of the bound are for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(win32::detail::kOpenMs) + 1500ms)
      << "a connect left waiting past the open's bound";
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr(": cannot open " + name + ": 127.0.0.1:" +
                                    std::to_string(hole.port()) + " did not answer within 2 s"));

  // The port must be free before the server can take it. The assert on the port makes sure that
  // the second open uses the very name that failed, so a remembered failure would show.
  hole.Close();
  ScriptServer server(ScriptServer::Mode::Rfc2217, false, hole.port());
  ASSERT_EQ(server.Port(), hole.port());
  OpenOn(server);
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}}, 1));
}

// Writes the address into the storage as the structure of its family. The length must be that
// structure's and not the storage's, and the port goes in network byte order.
win32::detail::SocketAddress Loopback(bool ipv6, int port) {
  win32::detail::SocketAddress s;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    s.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    s.length = sizeof *a;
  }
  return s;
}

// A name's addresses are tried in turn within one bound: one that does not answer holds up the
// next by a quarter of a second, not by its whole wait, and several that do not answer cost the
// bound once.
TEST(Rfc2217Connect, EveryAddressIsTriedWithinOneBound) {
  BlackHole hole4, hole6(true);
  ASSERT_NE(hole4.port(), 0);
  // The server already holds its port when UnusedName looks for one, so the two cannot be the
  // same.
  ScriptServer server;
  const std::string unused = UnusedName();
  const int refused = std::stoi(unused.substr(unused.rfind(':') + 1));
  const auto bound = std::chrono::milliseconds(win32::detail::kOpenMs);
  const struct {
    const char* what;
    std::vector<win32::detail::SocketAddress> addresses;
    bool connects;
    int error;  // when it does not
  } cases[] = {
      {"unanswered, then a server",
       {Loopback(false, hole4.port()), Loopback(false, server.Port())},
       true,
       0},
      {"refused, then a server",
       {Loopback(false, refused), Loopback(false, server.Port())},
       true,
       0},
      {"two unanswered",
       {Loopback(false, hole4.port()), Loopback(true, hole6.port())},
       false,
       ETIMEDOUT},
      {"refused twice", {Loopback(false, refused), Loopback(false, refused)}, false, ECONNREFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Looking at the second address is enough, as no case in the table has an IPv6 address first.
    if (c.addresses[1].address.ss_family == AF_INET6 && hole6.port() == 0) continue;  // no ::1
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    // The deadline is a point in time shared by all the addresses, not a wait for each. On success
    // the caller owns the descriptor and must close it; on failure the reason is in error.
    const int fd = win32::detail::ConnectFirst(c.addresses, start + bound, &error);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fd >= 0, c.connects) << std::strerror(error);
    if (fd >= 0) {
      close(fd);
      EXPECT_LT(took, bound) << "the first address's wait held up the second";
    } else {
      EXPECT_EQ(error, c.error) << std::strerror(error);
      // Waiting the whole bound for each of two silent addresses would take twice the bound, which
      // this limit is meant to catch.
      EXPECT_LT(took, bound + 1000ms);
    }
  }
  // Two of the four cases end at the server, and each may connect only once. The count is polled
  // because the server accepts in its own time.
  EXPECT_TRUE(gurivo::test::Eventually([&] { return server.Connections() == 2; }));
}

// A name whose lookup is never answered (a resolver that is down, or dropped on the way) fails the
// open within the same bound. The lookup runs in a child of this test, in network, mount and user
// namespaces of its own, whose resolver is a socket of the child's on its own loopback that never
// answers: no query leaves the child's namespace.
TEST(Rfc2217Lookup, ANameWhoseLookupIsNeverAnsweredFailsTheOpenWithinTheBound) {
  const std::string name = "rfc2217://gurivo-test.invalid:7000";
  // The same test body runs twice: without the variable it is the parent, which starts this
  // program again and judges its output; with it, the child that does the lookup.
  if (std::getenv("GURIVO_LOOKUP_CHILD") == nullptr) {
    char self[4096];
    // readlink does not end the text with a zero, so one byte is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Mapped to root in its own namespaces, the child may bring up the loopback, bind port 53 and
    // mount. Error output is joined in so that a complaint from unshare reaches the skip message.
    const std::string command =
        "GURIVO_LOOKUP_CHILD=1 unshare --user --map-root-user --net --mount "
        "-- '" +
        std::string(self) + "' --gtest_filter=Rfc2217Lookup.* 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buf[4096];
    // Reads to the end before pclose, so the child cannot block on a full pipe.
    for (std::size_t got; (got = fread(buf, 1, sizeof buf, child)) > 0;) output.append(buf, got);
    const int status = pclose(child);
    // unshare missing, or refused (user namespaces disabled, or denied to this user), runs no test.
    if (output.find("[ RUN      ] Rfc2217Lookup.") == std::string::npos ||
        output.find("no namespaces") != std::string::npos)
      GTEST_SKIP() << "no user, network and mount namespaces here:\n" << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
    // The parent must stop here: what follows changes network flags and mounts files over those in
    // /etc.
    return;
  }
  // The child: loopback up, a resolver on it that reads and never answers, and this namespace's
  // own resolver configuration and name service order bound over the machine's (files it does
  // not have are left alone).
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &lo) != 0) GTEST_SKIP() << "no namespaces";
  // The loopback of a new network namespace starts down. The flags were read first, so only this
  // one changes.
  lo.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(control, SIOCSIFFLAGS, &lo), 0) << std::strerror(errno);
  // Queries sent here stay queued in the socket until the recv near the end, which uses them as
  // proof.
  const int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(53);
  ASSERT_EQ(bind(resolver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/gurivo-lookup-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // With a plain file over its socket, the cache daemon cannot be reached, and the C library does
  // the lookup itself.
  const struct {
    const char* file;
    const char* text;
  } binds[] = {{"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
               {"/etc/nsswitch.conf", "hosts: dns\n"},
               // The name service cache daemon would take the question to the machine's resolvers.
               {"/run/nscd/socket", ""},
               {"/var/run/nscd/socket", ""}};
  for (const auto& b : binds) {
    // Where the machine has none, the C library's default is what is wanted: a resolver on
    // 127.0.0.1, asked after the hosts file.
    if (access(b.file, F_OK) != 0) continue;
    // strrchr keeps the slash, so "/etc/resolv.conf" becomes the folder followed by
    // "/resolv.conf". The two socket entries share one file this way, which is simply written
    // again with the same text.
    const std::string mine = std::string(folder) + std::strrchr(b.file, '/');
    FILE* f = std::fopen(mine.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(b.text, f);
    std::fclose(f);
    ASSERT_EQ(mount(mine.c_str(), b.file, nullptr, MS_BIND, nullptr), 0)
        << b.file << ": " << std::strerror(errno);
  }

  // This test has no fixture, so it sets and removes the sink itself. The lines need no clearing,
  // since the child is a new process that runs only this test.
  win32::SetFailureSink(Collect);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_LT(took, std::chrono::milliseconds(win32::detail::kOpenMs) + 1500ms)
      << "the lookup held the open past its bound";
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr(": cannot open " + name +
                                    ": cannot find gurivo-test.invalid: no answer within 2 s"));
  char query[512];
  // Shows that the time went on a query to this resolver and not on some other failure.
  // MSG_DONTWAIT makes recv fail at once if none came, where it would otherwise block for good.
  EXPECT_GT(recv(resolver, query, sizeof query, MSG_DONTWAIT), 0) << "the lookup asked no resolver";
  win32::SetFailureSink(nullptr);
  // Undoes the binds and removes the files, as rmdir only takes an empty folder. For the second
  // socket entry the shared file may already be gone; the result of unlink is not looked at.
  for (const auto& b : binds) {
    if (access(b.file, F_OK) != 0) continue;
    umount(b.file);
    unlink((std::string(folder) + std::strrchr(b.file, '/')).c_str());
  }
  rmdir(folder);
}

}  // namespace
