// The ser2net harness (testing/e2e/ser2net.h) against pyserial's RFC 2217 client, a peer that is
// not ours: ser2net comes to listen on the test's port with the test's own configuration, serves
// the test's pty behind the modem-line library (DTR, RTS and the line settings a client asks for
// reach its log; the inputs the test sets reach ser2net's polls), and serves again on the same
// port once restarted after a kill.
#include <gmock/gmock.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "testing/e2e/process.h"
#include "testing/e2e/ser2net.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/pty.h"

namespace gurivo::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kPython[] = "/usr/bin/python3";

// Opens the port with pyserial at 4800 7E2, then sets the lines as the words that follow say
// ("dtr=1", "rts=0", ...), each acknowledged before the next, and closes it.
constexpr char kClient[] = R"(
import sys, serial
port = serial.serial_for_url(sys.argv[1], baudrate=4800, bytesize=7, parity='E', stopbits=2,
                             timeout=2)
for word in sys.argv[2:]:
    line, level = word.split('=')
    setattr(port, line, level == '1')
print('ok')
)";

class Ser2netHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Ser2netUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (e2e::Run({kPython, "-c", "import serial"}, {}).status != 0)
      GTEST_SKIP() << "pyserial is not installed (scripts/install-deps installs python3-serial)";
    options_.folder = folder_.path();
    std::string why;
    server_ = Ser2net::Start(pty_.slave_path(), options_, &why);
    ASSERT_TRUE(server_) << why;
  }

  RunResult Client(std::vector<std::string> words) {
    std::vector<std::string> argv{kPython, "-c", kClient, server_->url()};
    argv.insert(argv.end(), words.begin(), words.end());
    return e2e::Run(argv, {"PATH=/usr/bin:/bin"});
  }

  TempFolder folder_;
  test::Pty pty_{test::Pty::Slave::HeldOpen};
  Ser2netOptions options_;
  std::unique_ptr<Ser2net> server_;
};

TEST_F(Ser2netHarnessTest, ServesThePtysLinesAndSettingsToAClient) {
  EXPECT_TRUE(server_->Listening());
  EXPECT_THAT(server_->url(), HasSubstr("rfc2217://127.0.0.1:"));
  EXPECT_TRUE(server_->Lines().empty()) << "listening alone must not touch the line";

  const RunResult client = Client({"dtr=1", "rts=0", "rts=1", "dtr=0"});
  ASSERT_EQ(client.status, 0) << client.output << server_->ErrorOutput();
  std::vector<std::pair<bool, bool>> levels;
  for (const LineCall& call : server_->Lines())
    if (call.op != "IN") levels.emplace_back(call.dtr, call.rts);
  const std::vector<std::pair<bool, bool>> asked = {{true, false}, {true, true}, {false, true}};
  EXPECT_THAT(levels, ::testing::IsSupersetOf(asked)) << "each SET-CONTROL reached the pty";

  bool seen = false;
  for (const LineSettingCall& s : server_->Settings())
    seen = seen || (s.speed == 4800 && s.bits == 7 && s.parity == 'E' && s.stop == 2);
  EXPECT_TRUE(seen) << "the client's 4800 7E2 is not in the settings ser2net asked for";
}

TEST_F(Ser2netHarnessTest, InputsSetByTheTestReachSer2net) {
  server_->SetInputs("dsr ri");
  // ser2net polls the lines about once a second while a client is connected.
  const std::vector<std::string> words(12, "dtr=1");
  const RunResult client = Client(words);  // about 50 ms a word: 0.6 s, plus the open
  ASSERT_EQ(client.status, 0) << client.output;
  bool read = false;
  for (const LineCall& call : server_->Lines())
    read = read || (call.op == "IN" && call.bits == unsigned(TIOCM_DSR | TIOCM_RI));
  EXPECT_TRUE(read) << "ser2net never read DSR and RI";
}

TEST_F(Ser2netHarnessTest, KilledAndRestartedItServesTheSamePortAgain) {
  const int port = server_->port();
  server_->Stop(SIGKILL);
  EXPECT_FALSE(server_->Listening());
  EXPECT_NE(Client({"dtr=1"}).status, 0) << "nothing should answer while it is down";
  std::string why;
  const std::size_t before = server_->Lines().size();
  ASSERT_TRUE(server_->Restart(&why)) << why;
  EXPECT_EQ(server_->port(), port);
  const RunResult client = Client({"dtr=0", "rts=1"});
  EXPECT_EQ(client.status, 0) << client.output;
  // At the client's close ser2net puts back the levels it read at its open: look for the request
  // among the calls, not at the last one.
  const auto calls = server_->Lines();
  bool driven = false;
  for (std::size_t i = before; i < calls.size(); ++i)
    driven = driven || (calls[i].op != "IN" && !calls[i].dtr && calls[i].rts);
  EXPECT_TRUE(driven) << "the restarted server never set DTR off, RTS on";
}

// ser2net says nothing when its port is taken and runs on without listening: the harness tells
// it from the socket table at once instead of waiting out its patience.
TEST_F(Ser2netHarnessTest, PortTakenByAnotherProgramFailsTheStartAtOnce) {
  TempFolder other;
  Ser2netOptions taken = options_;
  taken.folder = other.path();
  taken.port = server_->port();  // held by the first server
  std::string why;
  const auto started = MonotonicNs();
  EXPECT_FALSE(Ser2net::Start(pty_.slave_path(), taken, &why));
  EXPECT_THAT(why, HasSubstr("another program took the port"));
  RecordProperty("seconds", std::to_string(double(MonotonicNs() - started) / 1e9));
  EXPECT_LT(MonotonicNs() - started, std::int64_t{10'000'000'000}) << "it waited out its patience";
}

}  // namespace
}  // namespace gurivo::e2e
