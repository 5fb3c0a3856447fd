// The modem-line library, loaded into this process with dlopen and called directly: it answers
// the four modem-line requests on pty slaves only, keeps the levels, logs each call, and passes
// everything else to the kernel.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "testing/e2e/modem_log.h"
#include "testing/e2e/program.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/pty.h"

namespace gurivo::e2e {
namespace {

using Ioctl = int (*)(int, unsigned long, ...);

// The library is loaded once for the suite, while each test gets its own pty and slave descriptor.
// The levels and the log therefore outlive a test: SetUp zeroes the levels, and tests compare the
// log with a length they took earlier.
class ModemLinesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    // Set before dlopen, so the log path is already there however early the library reads it.
    setenv("GURIVO_MODEMLINES_LOG", (*folder_ / "lines.log").c_str(), 1);
    handle_ = dlopen(ModemLinesLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    // Looking the symbol up through the handle finds the library's own ioctl; with RTLD_LOCAL,
    // plain ioctl calls in this process still go to the C library. A failed load leaves the
    // pointer null, which SetUp turns into a failure of each test.
    if (handle_) ioctl_ = reinterpret_cast<Ioctl>(dlsym(handle_, "ioctl"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(ioctl_, nullptr) << "cannot load " << ModemLinesLibraryPath() << ": " << dlerror();
    slave_ = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    int none = 0;
    ASSERT_EQ(ioctl_(slave_, TIOCMSET, &none), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
  }

  int Levels() {
    int levels = -1;
    EXPECT_EQ(ioctl_(slave_, TIOCMGET, &levels), 0);
    return levels;
  }
  static std::vector<LineCall> Log() { return ReadModemLog(*folder_ / "lines.log"); }

  static inline TempFolder* folder_ = nullptr;
  static inline void* handle_ = nullptr;
  static inline Ioctl ioctl_ = nullptr;
  test::Pty pty_;
  int slave_ = -1;
};

TEST_F(ModemLinesTest, KeepsTheLevelsAndLogsEveryCall) {
  struct Call {
    unsigned long request;
    int bits;
    const char* op;
    bool dtr, rts;
  };
  // The rows run in order and build on each other's levels: SET in the fifth finds RTS on from the
  // fourth and must clear it, as it replaces both levels where BIS and BIC change only the bits
  // given.
  const Call calls[] = {
      {TIOCMBIS, TIOCM_DTR, "BIS", true, false},
      {TIOCMBIS, TIOCM_DTR, "BIS", true, false},  // no change, still logged
      {TIOCMBIS, TIOCM_RTS, "BIS", true, true},
      {TIOCMBIC, TIOCM_DTR, "BIC", false, true},
      {TIOCMSET, TIOCM_DTR | TIOCM_CTS | TIOCM_CAR, "SET", true, false},  // only DTR and RTS kept
      {TIOCMBIC, TIOCM_DTR | TIOCM_RTS, "BIC", false, false},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.op + std::string(" ") + std::to_string(c.bits));
    const std::size_t logged = Log().size();
    const std::int64_t before = MonotonicNs();
    int bits = c.bits;
    ASSERT_EQ(ioctl_(slave_, c.request, &bits), 0);
    const std::int64_t after = MonotonicNs();
    EXPECT_EQ(Levels(), (c.dtr ? TIOCM_DTR : 0) | (c.rts ? TIOCM_RTS : 0));

    const auto log = Log();
    // Levels() ran between the two log counts, so growth by exactly one also shows that TIOCMGET
    // is not logged.
    ASSERT_EQ(log.size(), logged + 1);
    EXPECT_EQ(log.back().op, c.op);
    EXPECT_EQ(log.back().bits, unsigned(c.bits));
    EXPECT_EQ(log.back().dtr, c.dtr);
    EXPECT_EQ(log.back().rts, c.rts);
    EXPECT_GE(log.back().ns, before);
    EXPECT_LE(log.back().ns, after);
  }
}

TEST_F(ModemLinesTest, LevelsBelongToTheProcessNotTheDescriptor) {
  test::Pty other;
  const int fd = open(other.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int rts = TIOCM_RTS, levels = 0;
  ASSERT_EQ(ioctl_(fd, TIOCMBIS, &rts), 0);
  EXPECT_EQ(ioctl_(fd, TIOCMGET, &levels), 0);
  close(fd);
  EXPECT_EQ(levels, TIOCM_RTS);
  // The fixture's slave saw no call since SetUp cleared the levels, so RTS here can only come from
  // the call on the other pty.
  EXPECT_EQ(Levels(), TIOCM_RTS);
}

TEST_F(ModemLinesTest, EverythingElseReachesTheKernelUntouched) {
  const std::size_t logged = Log().size();
  int dtr = TIOCM_DTR;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  struct Case {
    const char* what;
    int fd;
    unsigned long request;
    int error;  // 0: succeeds
  };
  const Case cases[] = {
      {"the pty master", pty_.master(), TIOCMBIS, ENOTTY},
      {"/dev/null", null, TIOCMBIS, ENOTTY},
      {"a closed descriptor", 1000, TIOCMBIS, EBADF},
      {"another request on the slave", slave_, TIOCOUTQ, 0},
      {"waiting for modem changes on the slave", slave_, TIOCMIWAIT, ENOTTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A successful call leaves errno alone: without this, the TIOCOUTQ row would still see EBADF
    // from the row before.
    errno = 0;
    const int result = ioctl_(c.fd, c.request, &dtr);
    EXPECT_EQ(result, c.error ? -1 : 0);
    EXPECT_EQ(errno, c.error);
  }
  close(null);
  EXPECT_EQ(Log().size(), logged) << "nothing it did not answer may be logged";
  // The first three rows asked for DTR, so zero shows that refused calls leave the levels alone.
  EXPECT_EQ(Levels(), 0);
}

}  // namespace
}  // namespace gurivo::e2e
