// The tty backend on real pseudo-terminals: termios as the master sees it, refused settings,
// exclusivity, received bytes and events, purge, mask wake-ups, line calls, hangup.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/serial.h"
#include "tests/win32/pty.h"
#include "tests/win32/waits.h"

namespace {

using gurivo::test::OpenPort;
using gurivo::test::Pty;
using namespace std::chrono_literals;

// Starts from the port's own block, so fields not set here keep what the layer reports. Flags is
// replaced whole: 1 is fBinary alone, which leaves flow control and parity checking off and both
// the DTR and RTS control fields 0.
DCB ComponentDefaults(HANDLE h) {
  DCB d{};
  GetCommState(h, &d);
  d.BaudRate = 9600;
  d.StopBits = ONESTOPBIT;
  d.ByteSize = 8;
  d.Flags = 1;
  d.XonChar = 19;
  d.XoffChar = 17;
  return d;
}

// Each test gets a fresh pseudo-terminal and one open handle on its slave. A test that closes h_
// itself must store INVALID_HANDLE_VALUE or a newly opened handle in it, or TearDown closes the
// same handle twice.
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = OpenPort(pty_.slave_path());
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // Consumes the "mask changed" wake-up that the generation count gives the first wait.
  void SetMaskAndSettle(DWORD mask) {
    // A failed assertion in here leaves only this helper, not the test that called it.
    ASSERT_TRUE(SetCommMask(h_, mask));
    // 123 is no expected result, so the check for 0 also proves that the wait wrote to ev.
    DWORD ev = 123;
    ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
    ASSERT_EQ(ev, 0u);
  }
  Pty pty_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(PtyPort, OpensRawWithHupclKept) {
  // Termios is found through its argument: Pty lives in gurivo::test, so the call needs no
  // using-declaration.
  const auto s = Termios(pty_);
  EXPECT_EQ(s.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(s.c_oflag & OPOST, 0u);
  // The masked value is compared with the whole mask, so all three bits must be set. A plain test
  // for non-zero would pass with one of them.
  EXPECT_EQ(s.c_cflag & (HUPCL | CLOCAL | CREAD), static_cast<unsigned>(HUPCL | CLOCAL | CREAD));
  EXPECT_EQ(s.c_cc[VMIN], 0);
}

TEST_F(PtyPort, ComponentDefaultsAccepted) {
  DCB d = ComponentDefaults(h_);
  ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError();
  // The third and fifth fields are the constant parts of the read and write totals, in
  // milliseconds, so both are 30 seconds. The interval and the per-byte multipliers stay 0.
  COMMTIMEOUTS t{0, 0, 30000, 0, 30000};
  EXPECT_TRUE(SetupComm(h_, 1024, 1024));
  EXPECT_TRUE(SetCommTimeouts(h_, &t));
  COMMTIMEOUTS back{};
  EXPECT_TRUE(GetCommTimeouts(h_, &back));
  EXPECT_EQ(back.ReadTotalTimeoutConstant, 30000u);
  EXPECT_EQ(back.WriteTotalTimeoutConstant, 30000u);
  EXPECT_TRUE(SetCommMask(h_, 0));
  // 0x0F is all four purge flags together: abort and clear, for sending and receiving.
  EXPECT_TRUE(PurgeComm(h_, 0x0F));
  const auto s = Termios(pty_);
  EXPECT_EQ(s.c_ospeed, 9600u);
  EXPECT_EQ(s.c_cc[VSTART], 19);
  EXPECT_EQ(s.c_cc[VSTOP], 17);
  EXPECT_EQ(s.c_cflag & CRTSCTS, 0u);
}

// One row of line settings. flags is the DCB's whole flag word, with the RTS control field in bits
// 12 and 13, so a row that wants an RTS mode shifts it there itself.
struct Setting {
  const char* what;
  DWORD baud;
  BYTE bits, parity, stop;
  DWORD flags;
};

// Rates such as 250000 and 31250 have no B constant in termios. They can be set and read back only
// as plain numbers through termios2, which is why the speeds are compared as numbers.
TEST_F(PtyPort, SettingsAsTheMasterSeesThem) {
  const Setting table[] = {
      {"250000 7E2 cts xon", 250000, 7, EVENPARITY, TWOSTOPBITS,
       1 | DCB_fOutxCtsFlow | DCB_fOutX | DCB_fInX},
      {"115200 8N1", 115200, 8, NOPARITY, ONESTOPBIT, 1},
      {"31250 8 mark 1", 31250, 8, MARKPARITY, ONESTOPBIT, 1},
      {"300 5 space 1.5", 300, 5, SPACEPARITY, ONE5STOPBITS, 1 | (RTS_CONTROL_HANDSHAKE << 12)},
      {"1000000 6 odd 2", 1000000, 6, ODDPARITY, TWOSTOPBITS, 1 | DCB_fParity},
  };
  for (const Setting& row : table) {
    SCOPED_TRACE(row.what);
    // A fresh block for each row, so nothing but the fields set below can carry over from the row
    // before.
    DCB d = ComponentDefaults(h_);
    d.BaudRate = row.baud;
    d.ByteSize = row.bits;
    d.Parity = row.parity;
    d.StopBits = row.stop;
    d.Flags = row.flags;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError();
    const auto s = Termios(pty_);
    EXPECT_EQ(s.c_ospeed, row.baud);
    EXPECT_EQ(s.c_ispeed, row.baud);
    // The pty forces 8 bits and no parity.
    EXPECT_EQ(s.c_cflag & CSIZE, static_cast<unsigned>(CS8));
    EXPECT_EQ(s.c_cflag & PARENB, 0u);
    // termios has a single bit for anything longer than one stop bit, so the 1.5 of the 5-bit row
    // and the 2 of the others both show as CSTOPB.
    EXPECT_EQ((s.c_cflag & CSTOPB) != 0, row.stop != ONESTOPBIT);
    // Hardware flow control is one flag on Linux, so either the CTS or the RTS half of the DCB
    // turns it on. For the row with 1 | (2 << 12) = 0x2001, the shift by 12 gives 2, the handshake
    // mode, and CRTSCTS is expected without fOutxCtsFlow.
    EXPECT_EQ((s.c_cflag & CRTSCTS) != 0,
              (row.flags & DCB_fOutxCtsFlow) || (row.flags >> 12 & 3) == 2);
    EXPECT_EQ((s.c_iflag & IXON) != 0, (row.flags & DCB_fOutX) != 0);
    EXPECT_EQ((s.c_iflag & IXOFF) != 0, (row.flags & DCB_fInX) != 0);
    // Input parity checking follows fParity and not the Parity field: the 7E2 row has even parity
    // but no fParity, so INPCK stays clear there.
    EXPECT_EQ((s.c_iflag & INPCK) != 0, (row.flags & DCB_fParity) != 0);
    EXPECT_EQ(s.c_cflag & HUPCL, static_cast<unsigned>(HUPCL));
    // GetCommState gives the stored block, not what the pty forces.
    DCB back{};
    ASSERT_TRUE(GetCommState(h_, &back));
    EXPECT_EQ(back.ByteSize, row.bits);
    EXPECT_EQ(back.Parity, row.parity);
    EXPECT_EQ(back.StopBits, row.stop);
    EXPECT_EQ(back.BaudRate, row.baud);
    EXPECT_EQ(back.Flags, row.flags);
  }
}

TEST_F(PtyPort, FieldsLinuxHasNoUseForAreStoredNotRefused) {
  DCB d = ComponentDefaults(h_);
  // 0x5 << 15 sets bits 15 and 17, in the reserved part of the flag word, to show that even those
  // come back as they were given.
  d.Flags = DCB_fTXContinueOnXoff | DCB_fErrorChar | DCB_fNull | DCB_fAbortOnError |
            (0x5u << 15);  // fBinary 0
  d.XonLim = 0xFFFF;
  d.XoffLim = 0xFFFE;
  d.ErrorChar = '?';
  d.EofChar = 26;
  d.EvtChar = '\n';
  d.wReserved = 7;
  ASSERT_TRUE(SetCommState(h_, &d)) << GetLastError();
  DCB back{};
  ASSERT_TRUE(GetCommState(h_, &back));
  // The whole block is compared byte for byte, so a field that the layer dropped or normalised
  // would show.
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
}

// A refusal must leave two things alone: the termios on the device and the block that GetCommState
// returns. Both are recorded after a good setting and compared after every bad one.
TEST_F(PtyPort, RefusedSettingsChangeNothing) {
  DCB good = ComponentDefaults(h_);
  // A rate that differs from both the defaults and the 1200 asked for below, so a partly applied
  // block can be told apart from the good one.
  good.BaudRate = 57600;
  good.Flags = 1 | DCB_fOutX;
  ASSERT_TRUE(SetCommState(h_, &good));
  const auto before = Termios(pty_);
  DCB stored{};
  ASSERT_TRUE(GetCommState(h_, &stored));

  struct Bad {
    const char* what;
    void (*change)(DCB&);
    DWORD error;
  };
  // Each change breaks one rule on top of the good block. RTS toggle alone gets
  // ERROR_NOT_SUPPORTED, since it is a valid value that this device cannot carry out.
  const Bad table[] = {
      {"baud 0", [](DCB& d) { d.BaudRate = 0; }, ERROR_INVALID_PARAMETER},
      {"4 bits", [](DCB& d) { d.ByteSize = 4; }, ERROR_INVALID_PARAMETER},
      {"9 bits", [](DCB& d) { d.ByteSize = 9; }, ERROR_INVALID_PARAMETER},
      {"1.5 stop with 8 bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, ERROR_INVALID_PARAMETER},
      {"2 stop with 5 bits",
       [](DCB& d) {
         // Neither value is wrong by itself: 1.5 stop bits with 5 data bits and 2 stop bits with 6
         // or 7 are accepted in the table of the test above. Only the pair is refused.
         d.ByteSize = 5;
         d.StopBits = TWOSTOPBITS;
       },
       ERROR_INVALID_PARAMETER},
      {"xon == xoff", [](DCB& d) { d.XoffChar = d.XonChar; }, ERROR_INVALID_PARAMETER},
      {"parity 5", [](DCB& d) { d.Parity = 5; }, ERROR_INVALID_PARAMETER},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }, ERROR_INVALID_PARAMETER},
      {"dtr control 3", [](DCB& d) { DcbSetDtrControl(d, 3); }, ERROR_INVALID_PARAMETER},
      {"dsr output flow", [](DCB& d) { d.Flags |= DCB_fOutxDsrFlow; }, ERROR_INVALID_PARAMETER},
      {"dtr handshake", [](DCB& d) { DcbSetDtrControl(d, DTR_CONTROL_HANDSHAKE); },
       ERROR_INVALID_PARAMETER},
      {"dsr sensitivity", [](DCB& d) { d.Flags |= DCB_fDsrSensitivity; }, ERROR_INVALID_PARAMETER},
      {"rts toggle without rs-485", [](DCB& d) { DcbSetRtsControl(d, RTS_CONTROL_TOGGLE); },
       ERROR_NOT_SUPPORTED},
  };
  for (const Bad& bad : table) {
    SCOPED_TRACE(bad.what);
    DCB d = good;
    // If the layer set the speed before it found the bad field, the termios would read 1200 here
    // instead of 57600.
    d.BaudRate = 1200;  // every refused block also asks for another rate
    bad.change(d);
    if (std::strcmp(bad.what, "baud 0") == 0) d.BaudRate = 0;
    SetLastError(0);
    EXPECT_FALSE(SetCommState(h_, &d));
    EXPECT_EQ(GetLastError(), bad.error);
    const auto after = Termios(pty_);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
    DCB now{};
    ASSERT_TRUE(GetCommState(h_, &now));
    EXPECT_EQ(std::memcmp(&now, &stored, sizeof now), 0);
  }
}

TEST_F(PtyPort, SecondOpenFails) {
  SetLastError(0);
  EXPECT_EQ(OpenPort(pty_.slave_path()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // TIOCEXCL is set too (root passes it, so it is checked rather than tried).
  const int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // For an ordinary user the exclusive flag makes this open fail, and there is nothing more to
  // check.
  if (fd >= 0) {
    int excl = 0;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    close(fd);
  }
  // After closing, it opens again.
  ASSERT_TRUE(CloseHandle(h_));
  // Goes into h_ so that TearDown closes it. If the open fails, h_ is INVALID_HANDLE_VALUE and
  // TearDown leaves it alone.
  h_ = OpenPort(pty_.slave_path());
  EXPECT_NE(h_, INVALID_HANDLE_VALUE);
}

TEST(PtyExclusive, PortFlockedByAnotherProcessIsRefused) {
  Pty pty;
  // Two pipes keep the processes in step: the child writes to ready once it has tried the lock,
  // then holds the port until the parent closes its end of release.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must drop its own copy of the write end, or its read below would never see end of
    // file and the parent would wait for it forever.
    close(release[1]);
    const int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    [[maybe_unused]] auto w = write(ready[1], &ok, 1);
    char c;
    [[maybe_unused]] auto r = read(release[0], &c, 1);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or print twice.
    _exit(0);
  }
  // With this copy closed, a child that dies before it writes gives the read below an end of file
  // instead of a hang.
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  SetLastError(0);
  EXPECT_EQ(OpenPort(pty.slave_path()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  close(release[1]);
  int status = 0;
  // The child's lock goes with its last descriptor, so the port is opened again only after the
  // child has ended.
  waitpid(child, &status, 0);
  close(ready[0]);
  HANDLE h = OpenPort(pty.slave_path());
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// TIOCEXCL stops an ordinary user's open in the kernel, but root's open gets through, so for root
// the refusal has to come from the layer itself.
TEST(PtyExclusive, PortAnotherProgramMadeExclusiveIsRefusedEvenToRoot) {
  Pty pty;
  const int other = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(ioctl(other, TIOCEXCL), 0);  // exclusive, no flock
  SetLastError(0);
  EXPECT_EQ(OpenPort(pty.slave_path()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The other descriptor stays open, so the success that follows shows that the flag was the
  // reason for the refusal and not the second opener.
  ASSERT_EQ(ioctl(other, TIOCNXCL), 0);
  HANDLE h = OpenPort(pty.slave_path());
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  close(other);
}

// Whether an unprivileged program can open `path` now: 0 yes, else its errno. As root this runs
// in a child that has become nobody.
int UnprivilegedOpen(const std::string& path) {
  auto try_open = [&] {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  };
  if (geteuid() != 0) return try_open();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. 255 is kept
    // for this failure, apart from the errno values that the exit status carries otherwise.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    _exit(try_open());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PtyExclusive, ReleasedPortIsNotLeftExclusive) {
  Pty pty;
  // Opens the node to everybody, so that a refusal below can come only from the exclusive flag and
  // not from file permissions.
  ASSERT_EQ(chmod(pty.slave_path().c_str(), 0666), 0);
  const int before = UnprivilegedOpen(pty.slave_path());
  if (before == 255) GTEST_SKIP() << "cannot become an unprivileged user here";
  ASSERT_EQ(before, 0) << std::strerror(before);
  HANDLE h = OpenPort(pty.slave_path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(UnprivilegedOpen(pty.slave_path()), EBUSY) << "held: exclusive";
  ASSERT_TRUE(CloseHandle(h));
  // The master keeps the terminal alive across CloseHandle, so an exclusive flag left set would
  // still refuse this open with EBUSY.
  const int after = UnprivilegedOpen(pty.slave_path());
  EXPECT_EQ(after, 0) << std::strerror(after);
}

// Writes a lock file that names pid as the holder of the port, and removes it when it goes out of
// scope. For /dev/pts/3 the first five characters are cut, the slash in pts/3 becomes an
// underscore, and the file is /run/lock/LCK..pts_3.
class LockFile {
 public:
  LockFile(const std::string& slave, pid_t pid) {
    std::string name = slave.substr(5);
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = "/run/lock/LCK.." + name;
    // The stream is local to the constructor, so its text is flushed and the file closed before a
    // test opens the port.
    std::ofstream out(path_);
    out << "      " << pid << "\n";
    ok_ = static_cast<bool>(out);
  }
  ~LockFile() { unlink(path_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST(PtyExclusive, LiveLockFileRefusesAndStaleOneDoesNot) {
  Pty pty;
  {
    // The inner scope matters: both lock files have the same path, so the live one must be
    // unlinked before the stale one is written, or its destructor would delete the other's file.
    LockFile live(pty.slave_path(), getpid());
    if (!live.ok()) GTEST_SKIP() << "cannot write to /run/lock";
    SetLastError(0);
    EXPECT_EQ(OpenPort(pty.slave_path()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Until it is reaped, an exited child still holds its process id and would look alive. After
  // this the id belongs to no process.
  waitpid(dead, nullptr, 0);
  LockFile stale(pty.slave_path(), dead);
  HANDLE h = OpenPort(pty.slave_path());
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(PtyPort, ReceivedBytesRaiseEventsAndShowInQueue) {
  DCB d = ComponentDefaults(h_);
  d.EvtChar = '\n';
  ASSERT_TRUE(SetCommState(h_, &d));
  ASSERT_TRUE(SetupComm(h_, 1024, 1024));
  SetMaskAndSettle(EV_RXCHAR | EV_RXFLAG);

  auto waiter = std::async(std::launch::async, [&] {
    DWORD ev = 0;
    const BOOL ok = WaitCommEvent(h_, &ev, nullptr);
    // 0xDEAD stands for a failed wait, so a failure cannot pass for an event mask that a test
    // expects.
    return ok ? ev : 0xDEADu;
  });
  std::this_thread::sleep_for(20ms);
  pty_.Write("ab");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), EV_RXCHAR);

  // Bytes arriving while nobody waits are reported by the next wait.
  pty_.Write("x\n");
  std::this_thread::sleep_for(10ms);
  DWORD ev = 0;
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_RXCHAR | EV_RXFLAG);

  COMSTAT st{};
  DWORD errors = 99;
  ASSERT_TRUE(ClearCommError(h_, &errors, &st));
  // Waiting reports bytes but does not consume them: "ab" and "x\n" are all still queued, 2 + 2 =
  // 4.
  EXPECT_EQ(st.cbInQue, 4u);
  EXPECT_EQ(errors, 0u);
  // Not yet taken from the tty counts too.
  ASSERT_TRUE(SetCommMask(h_, 0));
  pty_.Write("yz");
  EXPECT_TRUE(gurivo::test::Eventually([&] {
    return ClearCommError(h_, nullptr, &st) && st.cbInQue == 6u;
  })) << st.cbInQue;

  ASSERT_TRUE(PurgeComm(h_, PURGE_RXCLEAR));
  ASSERT_TRUE(ClearCommError(h_, nullptr, &st));
  EXPECT_EQ(st.cbInQue, 0u);
}

// "abc" contains no event character, so it raises only EV_RXCHAR, which is not in the mask. The
// '!' is a received byte as well, yet the result must be EV_RXFLAG alone.
TEST_F(PtyPort, EventsOutsideTheMaskAreNotReported) {
  SetMaskAndSettle(EV_RXFLAG);
  DCB d = ComponentDefaults(h_);
  d.EvtChar = '!';
  ASSERT_TRUE(SetCommState(h_, &d));
  pty_.Write("abc");
  auto waiter = std::async(std::launch::async, [&] {
    DWORD ev = 0;
    return WaitCommEvent(h_, &ev, nullptr) ? ev : 0xDEADu;
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  pty_.Write("!");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), EV_RXFLAG);
}

TEST_F(PtyPort, MaskChangeWakesAWaitingThread) {
  SetMaskAndSettle(EV_RXCHAR);
  auto waiter = std::async(std::launch::async, [&] {
    DWORD ev = 77;
    return WaitCommEvent(h_, &ev, nullptr) ? ev : 0xDEADu;
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(SetCommMask(h_, EV_RXCHAR));  // the same mask still ends it
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0u);
}

TEST_F(PtyPort, ModemEventsWithoutModemLinesStartNoHelperAndBytesStillArrive) {
  const auto before = gurivo::test::ThreadIds();
  SetMaskAndSettle(EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_RXCHAR);
  // A pty has no modem lines to watch, so asking for their events must not cost a thread. Thread
  // ids are compared because an unrelated thread ending meanwhile would upset a plain total.
  EXPECT_EQ(gurivo::test::ThreadsSince(before), 0) << "no helper";
  auto waiter = std::async(std::launch::async, [&] {
    DWORD ev = 77;
    return WaitCommEvent(h_, &ev, nullptr) ? ev : 0xDEADu;
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // The one new thread is the one std::async started for the wait.
  EXPECT_EQ(gurivo::test::ThreadsSince(before), 1) << "the waiter alone";
  pty_.Write("x");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), EV_RXCHAR);
}

// With an empty mask no byte can end the wait, so a caller is freed only by SetCommMask, even when
// it sets 0 over 0.
TEST_F(PtyPort, EmptyMaskWaitSleepsUntilSetCommMaskEvenZeroOverZero) {
  SetMaskAndSettle(0);
  pty_.Write("ignored");
  auto waiter = std::async(std::launch::async, [&] {
    DWORD ev = 77;
    return WaitCommEvent(h_, &ev, nullptr) ? ev : 0xDEADu;
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(SetCommMask(h_, 0));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0u);
}

TEST_F(PtyPort, MaskChangeJustBeforeTheWaitStillEndsIt) {
  SetMaskAndSettle(0);
  // No thread is asleep to be woken here, so the change has to be remembered until the next wait.
  // If it were lost, that wait would block and hang the test.
  ASSERT_TRUE(SetCommMask(h_, 0));
  DWORD ev = 5;
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));  // returns at once
  EXPECT_EQ(ev, 0u);
}

TEST_F(PtyPort, CloseHandleEndsAWaitWithFalse) {
  SetMaskAndSettle(0);
  gurivo::test::ThreadWait waiter(h_);
  // The close must meet a wait that is really blocked. A thread that had not yet got there would
  // test a call on a closed handle instead.
  ASSERT_TRUE(gurivo::test::Eventually([&] { return waiter.Asleep(); }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(CloseHandle(h_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  h_ = INVALID_HANDLE_VALUE;
  ASSERT_EQ(waiter.result().wait_for(5s), std::future_status::ready);
  const auto [ok, error] = waiter.result().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

// Two waits at once, whichever starts first: the second is refused at once, the first goes on
// until the mask changes.
TEST_F(PtyPort, SecondConcurrentWaitIsRefused) {
  SetMaskAndSettle(0);
  // The mask is empty and settled, so until it changes only a refusal can end either wait.
  gurivo::test::ThreadWait a(h_), b(h_);
  auto ready = [](gurivo::test::ThreadWait& w) {
    return w.result().wait_for(0s) == std::future_status::ready;
  };
  const bool one_ended = gurivo::test::Eventually([&] { return ready(a) || ready(b); });
  const bool a_refused = ready(a);  // before the mask change ends the other one too
  // Comes before the assertion on one_ended, so both waits are released even if the test stops
  // there.
  ASSERT_TRUE(SetCommMask(h_, 0));
  ASSERT_TRUE(one_ended) << "neither wait was refused";
  gurivo::test::ThreadWait& second = a_refused ? a : b;
  gurivo::test::ThreadWait& first = &second == &a ? b : a;
  const auto refused = second.result().get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, ERROR_INVALID_PARAMETER);
  ASSERT_EQ(first.result().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.result().get().ok);
}

TEST_F(PtyPort, LineCallsFailWithTheEnottyMapping) {
  for (DWORD code : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
    SetLastError(0);
    EXPECT_FALSE(EscapeCommFunction(h_, code)) << code;
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << code;
  }
  // An unknown code is refused as a bad argument, unlike the line calls above, which fail because
  // the device lacks the lines.
  EXPECT_FALSE(EscapeCommFunction(h_, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // XOFF and XON act on the data flow and need no modem line, so they work on a pty. XON comes
  // last and leaves output running.
  EXPECT_TRUE(EscapeCommFunction(h_, SETXOFF));
  EXPECT_TRUE(EscapeCommFunction(h_, SETXON));
}

TEST_F(PtyPort, BadArgumentsAreRefused) {
  EXPECT_FALSE(PurgeComm(h_, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(PurgeComm(h_, 0x10));
  EXPECT_FALSE(SetCommMask(h_, 0x200));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  COMMTIMEOUTS t{MAXDWORD, 0, MAXDWORD, 0, 0};
  EXPECT_FALSE(SetCommTimeouts(h_, &t));
  // Both arguments are bad, and the error must be the one for the handle.
  EXPECT_FALSE(GetCommState(reinterpret_cast<HANDLE>(0x5), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // h_ already holds this port, which would give ERROR_ACCESS_DENIED. The other error shows that
  // the arguments are judged first.
  EXPECT_EQ(
      CreateFileA(pty_.slave_path().c_str(), GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PtyPort, AfterTheMasterClosesCallsFailAndCloseReturnsAtOnce) {
  SetMaskAndSettle(EV_RXCHAR);
  // Counts how often the wait returns. If a removed device made each wait fail at once, the retry
  // loop below would spin, and this count would climb.
  std::atomic<int> returns{0};
  auto waiter = std::async(std::launch::async, [&] {
    // A caller that retries failed waits, like the component's event thread.
    BOOL ok = TRUE;
    DWORD error = 0;
    for (;;) {
      DWORD ev = 0;
      ok = WaitCommEvent(h_, &ev, nullptr);
      error = GetLastError();
      ++returns;
      // Other errors lead to another wait, so only closing the handle ends this thread.
      if (error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE) break;
    }
    return ok;
  });
  std::this_thread::sleep_for(20ms);
  pty_.CloseMaster();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returns.load(), 0);  // the removed device is latched; the wait sleeps
  DCB d = ComponentDefaults(h_);
  EXPECT_FALSE(SetCommState(h_, &d));
  EXPECT_FALSE(ClearCommError(h_, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_FALSE(PurgeComm(h_, PURGE_RXCLEAR));
  EXPECT_FALSE(EscapeCommFunction(h_, SETBREAK));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(SetCommMask(h_, EV_RXCHAR));  // wakes it: FALSE, then it sleeps again
  EXPECT_TRUE(gurivo::test::Eventually([&] { return returns.load() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returns.load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(CloseHandle(h_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  h_ = INVALID_HANDLE_VALUE;
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // One return came from the mask change and one from CloseHandle.
  EXPECT_EQ(returns.load(), 2);
}

// Descriptors of this process open on character device `rdev` (by number: a pty slave's node is
// gone once its master closes).
int OpenOn(dev_t rdev) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    // stat follows the /proc link to the open file itself, so it works without a device node. The
    // iterator's own descriptor is a directory and is not counted.
    n += stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
  }
  return n;
}

// A hung-up tty is let go of as soon as the layer sees it, by its wait or by a failing call, while
// the handle stays open: an adapter plugged back in then gets its own name again.
TEST(PtyRemoval, AfterTheMasterClosesTheSlaveIsLetGoOfAtOnce) {
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "seen by the wait" : "seen by a call");
    Pty pty;
    HANDLE h = OpenPort(pty.slave_path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD ev = 1;
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
    std::future<DWORD> wait;
    if (waiting) wait = gurivo::test::WaitAsync(h);
    struct stat slave {};
    // The device number is taken while the node still exists, since the path cannot be looked up
    // after the master closes.
    ASSERT_EQ(stat(pty.slave_path().c_str(), &slave), 0);
    EXPECT_EQ(OpenOn(slave.st_rdev), 1);
    pty.CloseMaster();
    if (!waiting) {
      // Without a waiting thread, this failing call is what lets the layer notice the hangup.
      EXPECT_FALSE(PurgeComm(h, PURGE_RXCLEAR));
    }
    EXPECT_TRUE(gurivo::test::Eventually([&] { return OpenOn(slave.st_rdev) == 0; }))
        << "the handle still holds the hung-up tty";
    // The descriptor is gone by now, but the handle still remembers the removal and gives the same
    // error.
    EXPECT_FALSE(PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // The wait sleeps on after the hangup and comes back with a failure only when the mask is set,
    // so the check below depends on this call.
    EXPECT_TRUE(SetCommMask(h, EV_RXCHAR));
    if (waiting) {
      ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(wait.get(), 0xDEADu);
    }
    EXPECT_TRUE(CloseHandle(h));
  }
}

TEST_F(PtyPort, OverlappedWaitBlocksAndSignalsTheEvent) {
  SetMaskAndSettle(EV_RXCHAR);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  pty_.Write("q");
  DWORD ev = 0;
  // The byte is already there, and the call returns TRUE with the event filled in, not FALSE with
  // a pending operation as an overlapped call may on Windows.
  ASSERT_TRUE(WaitCommEvent(h_, &ev, &ov));
  EXPECT_EQ(ev, EV_RXCHAR);
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_TRUE(ResetEvent(event));
  // Resetting an event that is already reset still succeeds.
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// Even the path that does not exist gives ERROR_ACCESS_DENIED, not a file-not-found error, so the
// name is refused before anything is opened. This keeps a test run away from real ports on the
// machine.
TEST(DeviceGuard, RefusesEverythingButPtysAndSimulatedPorts) {
  for (const char* name : {"COM1", "com2", "\\\\.\\COM1", "/dev/null", "/dev/ptmx", "/dev/tty",
                           "/dev/ttyS0", "/no/such/device"}) {
    SetLastError(0);
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << name;
  }
}

}  // namespace
