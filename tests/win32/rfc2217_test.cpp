// The network serial port (rfc2217://) against a scripted server on loopback: the name, opening
// and its failures, settings, lines that never wait for the server, inputs, and a lost connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
#include "tests/win32/script_server.h"
#include "tests/win32/waits.h"

namespace {

using gurivo::test::ScriptServer;
using Request = ScriptServer::Request;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace tn = win32::detail::telnet;

std::mutex g_lines_mu;
std::vector<std::string> g_lines;

void Collect(const char* line) {
  std::lock_guard lock(g_lines_mu);
  g_lines.emplace_back(line);
}

std::vector<std::string> Lines() {
  std::lock_guard lock(g_lines_mu);
  return g_lines;
}

HANDLE Open(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A port name no server listens on: a port bound and closed again.
std::string UnusedName() {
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

class Rfc2217 : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    win32::SetFailureSink(Collect);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    win32::SetFailureSink(nullptr);
  }
  void OpenOn(ScriptServer& server) {
    h_ = Open(server.Name());
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST(Rfc2217Name, HostAndPort) {
  const struct {
    const char* name;
    const char* host;  // nullptr: refused
    const char* port;
  } cases[] = {
      {"rfc2217://127.0.0.1:7000", "127.0.0.1", "7000"},
      {"rfc2217://bench-pc.lan:2217", "bench-pc.lan", "2217"},
      {"rfc2217://[::1]:1", "::1", "1"},
      {"rfc2217://[fe80::1:2]:65535", "fe80::1:2", "65535"},
      {"rfc2217://host:007", "host", "7"},
      {"rfc2217://host", nullptr, nullptr},
      {"rfc2217://host:", nullptr, nullptr},
      {"rfc2217://:7000", nullptr, nullptr},
      {"rfc2217://host:0", nullptr, nullptr},
      {"rfc2217://host:65536", nullptr, nullptr},
      {"rfc2217://host:70000", nullptr, nullptr},
      {"rfc2217://host:7000/", nullptr, nullptr},
      {"rfc2217://host:7000?timeout=1", nullptr, nullptr},
      {"rfc2217://::1:7000", nullptr, nullptr},
      {"rfc2217://[]:7000", nullptr, nullptr},
      {"rfc2217://[::1]7000", nullptr, nullptr},
      {"rfc2217://ho st:7000", nullptr, nullptr},
      {"rfc2217://-x;rm:7000", nullptr, nullptr},
      {"rfc2217://host:+70", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host, port;
    const bool ok = win32::detail::ParseRfc2217Name(c.name, &host, &port);
    EXPECT_EQ(ok, c.host != nullptr);
    if (ok && c.host != nullptr) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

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
  if (server.Port() == 0) GTEST_SKIP() << "no ::1 here";
  OpenOn(server);
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}}, 1));
}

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
  std::this_thread::sleep_for(std::chrono::milliseconds(win32::detail::kAnswerMs + 300));
  EXPECT_FALSE(EscapeCommFunction(h_, CLRDTR));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0],
              HasSubstr(": cannot drop DTR on " + server.Name() +
                        ": the server did not answer a request to raise DTR within 3 s"));
  // Told once: the port goes on, and answers count again.
  server.Mute(false);
  EXPECT_TRUE(EscapeCommFunction(h_, CLRDTR));
  std::this_thread::sleep_for(std::chrono::milliseconds(win32::detail::kAnswerMs + 300));
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(Rfc2217, ARefusedLineFailsTheNextCall) {
  ScriptServer server;
  server.AnswerControl(tn::kDtrOn, tn::kDtrOff);
  OpenOn(server);
  EXPECT_TRUE(EscapeCommFunction(h_, SETDTR));
  ASSERT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}}, 1));
  bool failed = false;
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
  const DWORD kRingWait = 0;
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
      ASSERT_TRUE(SetCommMask(h_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR));
      EXPECT_EQ(wait.get(), 0u);
      continue;
    }
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(wait.get(), step.events);
  }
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
    ASSERT_TRUE(CloseHandle(h_));
    h_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(wait.get(), 0xDEADu);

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
  win32::DropAllLines();
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn},
                                      {tn::kSetControl, tn::kRtsOn},
                                      {tn::kSetControl, tn::kDtrOff},
                                      {tn::kSetControl, tn::kRtsOff}},
                                     1));
  server.ClearRequests();
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(server.WaitClientClosed());
  EXPECT_EQ(server.Requests(),
            (std::vector<Request>{{tn::kSetControl, tn::kDtrOff}, {tn::kSetControl, tn::kRtsOff}}));
}

TEST_F(Rfc2217, WhatTheServerSendsCannotStallOrGrowIt) {
  ScriptServer server;
  OpenOn(server);
  // Data, an endless stream of refusable options, an oversized and a broken subnegotiation, and
  // the Telnet commands nobody uses.
  std::string junk(1 << 20, 'x');
  for (int i = 0; i < 20000; ++i) {
    junk += static_cast<char>(tn::kIac);
    junk += static_cast<char>(i % 2 ? tn::kDo : tn::kWill);
    junk += static_cast<char>(100 + i % 50);
  }
  const std::vector<std::uint8_t> long_signature(5000, 'y');
  junk += tn::ComPortRequest(tn::kSignature + tn::kServerCode, long_signature);
  junk += "\xff\xfa\x2c\x6b\xff\x01";  // IAC inside a subnegotiation, then NOP
  junk += "\xff\xf1\xff\xf9\xff\xf6\xff\xf0";
  server.Send(junk);
  server.Notify(tn::kNotifyModemstate + tn::kServerCode, 0xff);
  ASSERT_TRUE(EscapeCommFunction(h_, SETDTR));
  EXPECT_TRUE(server.WaitForRequests({{tn::kSetControl, tn::kDtrOn}}, 1));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(EscapeCommFunction(h_, CLRDTR));
  EXPECT_TRUE(Lines().empty());
}

// Opening what is not an RFC 2217 serial port server fails, within seconds, saying why.
TEST_F(Rfc2217, OpenFailsOnWhatIsNotASerialPortServer) {
  const struct {
    ScriptServer::Mode mode;
    DWORD error;
    const char* reason;
  } cases[] = {
      {ScriptServer::Mode::Silent, ERROR_NOT_SUPPORTED,
       "no RFC 2217 server at 127.0.0.1:%d: it did not negotiate within 3 s"},
      {ScriptServer::Mode::Text, ERROR_NOT_SUPPORTED,
       "no RFC 2217 server at 127.0.0.1:%d: it did not negotiate within 3 s"},
      {ScriptServer::Mode::RefuseComPort, ERROR_NOT_SUPPORTED,
       "the server at 127.0.0.1:%d refuses RFC 2217 serial port control"},
      {ScriptServer::Mode::NoAnswers, ERROR_NOT_SUPPORTED,
       "the server at 127.0.0.1:%d did not answer within 3 s"},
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    char reason[128];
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
       "not a network port name of the form"},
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

}  // namespace
