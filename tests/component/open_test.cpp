// Opening, configuring, line control and closing on the simulated port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "tests/component/component_fixture.h"

namespace component_test {
namespace {

using gurivo::test::SerialCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns a DCB into one line of text, so that a failed comparison prints both blocks in readable
// form. DCBlength is left out.
std::string Describe(const DCB& d) {
  std::ostringstream s;
  // Goes through unsigned char first, so '\xff' prints as 255 whether or not char is signed.
  auto ch = [](char c) { return static_cast<int>(static_cast<unsigned char>(c)); };
  s << "BaudRate=" << d.BaudRate << " Flags=0x" << std::hex << d.Flags << std::dec
    << " XonLim=" << d.XonLim << " XoffLim=" << d.XoffLim << " ByteSize=" << int{d.ByteSize}
    << " Parity=" << int{d.Parity} << " StopBits=" << int{d.StopBits}
    << " XonChar=" << ch(d.XonChar) << " XoffChar=" << ch(d.XoffChar)
    << " ErrorChar=" << ch(d.ErrorChar) << " EofChar=" << ch(d.EofChar)
    << " EvtChar=" << ch(d.EvtChar);
  return s.str();
}

// What the device has before Open: every field differs from what the defaults write.
DCB DeviceDcb() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = 2400;
  d.Flags = DCB_fBinary | DCB_fParity;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 7;
  d.Parity = MARKPARITY;
  d.StopBits = TWOSTOPBITS;
  d.XonChar = 'A';
  d.XoffChar = 'B';
  d.ErrorChar = 'E';
  d.EofChar = 'F';
  d.EvtChar = 'G';
  return d;
}

// The device block as the defaults leave it.
DCB DefaultsOver(DCB d) {
  // The fields not assigned here, both limits, ErrorChar, EofChar and EvtChar, keep the device's
  // values, because the default properties do not touch them.
  d.BaudRate = 9600;
  d.Flags = DCB_fBinary;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.XonChar = 19;
  d.XoffChar = 17;
  return d;
}

// One row of the property test: `set` changes a fresh component before Open, and `expect` makes
// the matching change to the block that DefaultsOver produced.
struct DcbCase {
  const char* name;
  std::function<void(Trs232c&)> set;
  std::function<void(DCB&)> expect;  // changes from what the defaults write
};

// A stopbit or paritymode text that matches no known name leaves the device's field alone, so
// those rows expect the value from DeviceDcb and not the default. For charbit just the low byte
// counts: 264 is 0x108 and gives 8, 0x107 gives 7.
const DcbCase kDcbCases[] = {
    {"defaults", [](Trs232c&) {}, [](DCB&) {}},
    {"bps", [](Trs232c& r) { r.bps = 115200; }, [](DCB& d) { d.BaudRate = 115200; }},
    {"charbit 264 is its low byte 8", [](Trs232c& r) { r.charbit = 264; },
     [](DCB& d) { d.ByteSize = 8; }},
    {"charbit 0x107 is its low byte 7", [](Trs232c& r) { r.charbit = 0x107; },
     [](DCB& d) { d.ByteSize = 7; }},
    {"stop bits 2", [](Trs232c& r) { r.stopbit = "2"; }, [](DCB& d) { d.StopBits = TWOSTOPBITS; }},
    {"stop bits 1.5 with 5 data bits",
     [](Trs232c& r) {
       // Set together because Win32 takes 1.5 stop bits with 5 data bits and not with 8, the
       // default.
       r.stopbit = "1.5";
       r.charbit = 5;
     },
     [](DCB& d) {
       d.StopBits = ONE5STOPBITS;
       d.ByteSize = 5;
     }},
    {"stop bits 1.0 keep the device's", [](Trs232c& r) { r.stopbit = "1.0"; },
     [](DCB& d) { d.StopBits = TWOSTOPBITS; }},
    {"capitalised Latin parity keeps the device's", [](Trs232c& r) { r.paritymode = "Even"; },
     [](DCB& d) { d.Parity = MARKPARITY; }},
    {"parity name in UTF-8 rather than code page 932 keeps the device's",
     [](Trs232c& r) { r.paritymode = "偶数"; }, [](DCB& d) { d.Parity = MARKPARITY; }},
    {"flag word written whole, reserved bits too",
     [](Trs232c& r) {
       // The cast is needed because the property is a signed 32-bit value and the top bit is set
       // here.
       r.flowflag = static_cast<std::int32_t>(0x80008000u | DCB_fBinary | DCB_fOutX | DCB_fInX);
     },
     [](DCB& d) { d.Flags = 0x80008000u | DCB_fBinary | DCB_fOutX | DCB_fInX; }},
    {"limits: low 16 bits of non-zero values",
     [](Trs232c& r) {
       // The test for zero looks at the whole value, before it is cut to 16 bits. 65536 is
       // 0x10000, so it is not zero and is written, as 0; 0x10020 is written as 0x20.
       r.XonLim = 65536;
       r.XoffLim = 0x10020;
     },
     [](DCB& d) {
       d.XonLim = 0;
       d.XoffLim = 0x20;
     }},
    {"limits: zero keeps the device's", [](Trs232c& r) { r.XonLim = 100; },
     [](DCB& d) { d.XonLim = 100; }},
    {"XonChar 0 keeps the device's", [](Trs232c& r) { r.XonChar = 0; },
     [](DCB& d) { d.XonChar = 'A'; }},
    {"all five characters",
     [](Trs232c& r) {
       r.XonChar = '1';
       r.XoffChar = '2';
       r.ErrorChar = '3';
       r.EofChar = '4';
       // A byte above 127 shows that the character passes through unchanged.
       r.EvtChar = '\xff';
     },
     [](DCB& d) {
       d.XonChar = '1';
       d.XoffChar = '2';
       d.ErrorChar = '3';
       d.EofChar = '4';
       d.EvtChar = '\xff';
     }},
};

TEST_F(ComponentTest, OpenWritesTheDeviceBlockFromTheProperties) {
  for (const DcbCase& c : kDcbCases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, since the Open of the row before has rewritten the device's block.
    port_->SetDeviceDcb(DeviceDcb());
    rs_ = NewComponent();
    c.set(*rs_);
    ASSERT_TRUE(rs_->Open());
    DCB expected = DefaultsOver(DeviceDcb());
    c.expect(expected);
    EXPECT_EQ(Describe(port_->Dcb()), Describe(expected));
    ASSERT_TRUE(rs_->Close());
  }
}

// The same component is opened again for each name, so paritymode must be read anew at every Open.
// The Japanese names, the full-width forms and the all-upper or all-lower Latin forms are
// accepted; a mixed-case spelling is not.
TEST_F(ComponentTest, EveryParityNameSelectsItsParity) {
  const struct {
    const char* utf8;
    BYTE parity;
  } kNames[] = {
      {"無し", NOPARITY},          {"なし", NOPARITY},          {"奇数", ODDPARITY},
      {"きすう", ODDPARITY},       {"ODD", ODDPARITY},          {"odd", ODDPARITY},
      {"ＯＤＤ", ODDPARITY},       {"ｏｄｄ", ODDPARITY},       {"偶数", EVENPARITY},
      {"ぐうすう", EVENPARITY},    {"EVEN", EVENPARITY},        {"even", EVENPARITY},
      {"ＥＶＥＮ", EVENPARITY},    {"ｅｖｅｎ", EVENPARITY},    {"マーク", MARKPARITY},
      {"まーく", MARKPARITY},      {"MARK", MARKPARITY},        {"mark", MARKPARITY},
      {"ＭＡＲＫ", MARKPARITY},    {"ｍａｒｋ", MARKPARITY},    {"スペース", SPACEPARITY},
      {"すぺーす", SPACEPARITY},   {"SPACE", SPACEPARITY},      {"space", SPACEPARITY},
      {"ＳＰＡＣＥ", SPACEPARITY}, {"ｓｐａｃｅ", SPACEPARITY},
  };
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.utf8);
    DCB device = DeviceDcb();
    // The parity constants run from 0 to 4, so SPACEPARITY gives (4 + 1) % 5 = 0, NOPARITY.
    // Starting from another value proves that Open wrote the field.
    device.Parity = static_cast<BYTE>((n.parity + 1) % 5);  // anything but the expected one
    port_->SetDeviceDcb(device);
    // The component compares names in code page 932, while this source holds them in UTF-8;
    // unconverted Japanese names would not match.
    rs_->paritymode = vcl::Utf8ToCp932(n.utf8);
    ASSERT_TRUE(rs_->Open());
    EXPECT_EQ(port_->Dcb().Parity, n.parity);
    ASSERT_TRUE(rs_->Close());
  }
  // There is no Latin name for "no parity", and an empty text matches nothing either, so the
  // device's MARKPARITY stays.
  for (const char* nomatch : {"None", "NONE", "none", "Odd", "Mark", "Space", ""}) {
    SCOPED_TRACE(nomatch);
    port_->SetDeviceDcb(DeviceDcb());
    rs_->paritymode = nomatch;
    ASSERT_TRUE(rs_->Open());
    EXPECT_EQ(port_->Dcb().Parity, MARKPARITY);
    ASSERT_TRUE(rs_->Close());
  }
}

TEST_F(ComponentTest, OpenSetsQueueSizesAndTimeouts) {
  ASSERT_TRUE(rs_->Open());
  // Nothing has been set on the component, so these are its defaults: queues of 1024 bytes and
  // total timeouts of 30000 ms. The multipliers are 0, so a timeout does not grow with the length
  // of the transfer.
  EXPECT_EQ(port_->InQueueSize(), 1024u);
  EXPECT_EQ(port_->OutQueueSize(), 1024u);
  COMMTIMEOUTS t = port_->Timeouts();
  EXPECT_THAT((std::vector<DWORD>{t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                                  t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier,
                                  t.WriteTotalTimeoutConstant}),
              ElementsAre(0u, 0u, 30000u, 0u, 30000u));
  ASSERT_TRUE(rs_->Close());

  // Changed between two Opens of the same component, which shows that sizes and timeouts are taken
  // from the properties each time.
  rs_->rxbuffsize = 2048;
  rs_->txbuffsize = 512;
  rs_->readinterval = 10;
  rs_->rxtimeout = 20;
  rs_->txtimeout = 30;
  ASSERT_TRUE(rs_->Open());
  EXPECT_EQ(port_->InQueueSize(), 2048u);
  EXPECT_EQ(port_->OutQueueSize(), 512u);
  t = port_->Timeouts();
  EXPECT_THAT((std::vector<DWORD>{t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                                  t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier,
                                  t.WriteTotalTimeoutConstant}),
              ElementsAre(10u, 0u, 20u, 0u, 30u));
}

// One fault during Open: `arrange` sets it up, `opens` tells whether Open still succeeds, and
// `purges` lists the PurgeComm flags expected by the time Open returns.
struct OpenStepCase {
  const char* name;
  std::function<void(gurivo::test::SimPort&, Trs232c&)> arrange;
  bool opens;
  std::vector<DWORD> purges;
};

// What a failed Open leaves behind once the device was opened: its cleanup aborts pending
// transfers but does not clear the queues.
const std::vector<DWORD> kAbort = {PURGE_TXABORT | PURGE_RXABORT};
// What a successful Open does: it aborts pending transfers and clears both queues.
const std::vector<DWORD> kAll = {PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR};

// Refused sizes, settings or timeouts make Open fail, while failures to read the old block or
// timeouts, or to set the event mask, are passed over. The first row expects no purge, because no
// handle was ever obtained.
const OpenStepCase kOpenStepCases[] = {
    {"the device does not open",
     [](auto& p, auto&) { p.FailOnce(SerialCall::CreateFile); },
     false,
     {}},
    {"queue sizes refused", [](auto& p, auto&) { p.FailOnce(SerialCall::SetupComm); }, false,
     kAbort},
    {"device block refused", [](auto& p, auto&) { p.FailOnce(SerialCall::SetCommState); }, false,
     kAbort},
    {"settings the device cannot take", [](auto&, auto& r) { r.bps = 0; }, false, kAbort},
    {"timeouts refused", [](auto& p, auto&) { p.FailOnce(SerialCall::SetCommTimeouts); }, false,
     kAbort},
    {"reading the device block fails: ignored",
     [](auto& p, auto&) { p.FailOnce(SerialCall::GetCommState); }, true, kAll},
    {"reading the timeouts fails: ignored",
     [](auto& p, auto&) { p.FailOnce(SerialCall::GetCommTimeouts); }, true, kAll},
    {"the event mask is refused: ignored",
     [](auto& p, auto&) { p.FailOnce(SerialCall::SetCommMask); }, true, kAll},
};

TEST_F(ComponentTest, EachStepOfOpenThatFailsLeavesThePortClosedAndFree) {
  for (const OpenStepCase& c : kOpenStepCases) {
    SCOPED_TRACE(c.name);
    CallLog opens;
    rs_ = NewComponent();
    rs_->OnOpen = opens.Recorder("open");
    port_->ClearHistory();
    c.arrange(*port_, *rs_);
    EXPECT_EQ(rs_->Open(), c.opens);
    EXPECT_EQ(rs_->Opened(), c.opens);
    EXPECT_EQ(port_->IsOpen(), c.opens) << "a failed Open releases the device";
    // Checked before Close, which purges as well and would add to the list.
    EXPECT_EQ(port_->Purges(), c.purges);
    // OnOpen must stay silent when Open fails.
    EXPECT_EQ(opens.Entries().size(), c.opens ? 1u : 0u);
    if (!c.opens) {
      EXPECT_FALSE(rs_->SetDTR(true));
      EXPECT_FALSE(rs_->Close());
      // Undoes the row that sets bps to 0. The faults from FailOnce are already used up, so
      // nothing stands in the way of this Open.
      rs_->bps = 9600;
      EXPECT_TRUE(rs_->Open()) << "the next Open gets the port";
    }
    EXPECT_TRUE(rs_->Close());
  }
}

// In a child process that may start no thread (RLIMIT_NPROC 0, as nobody when run as root), Open
// must fail without an exception and release the port; with the limit lifted it opens again.
TEST_F(ComponentTest, OpenFailsAndReleasesThePortWhenTheEventThreadCannotStart) {
  // Forked so that the lowered limit and the changed user die with the child. The component is not
  // open yet, so no event thread is lost in the fork.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is exempt from RLIMIT_NPROC, so the child gives up its rights first. The group goes
    // before the user, because setgid would be refused once root is gone. Exit status 77 makes the
    // parent skip the test.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0) _exit(77);
    // Only the soft limit drops to 0. The hard limit stays, so the unprivileged child can raise
    // the soft one again below.
    const rlimit none{0, limit.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(77);
    // Each failure has its own bit, so the exit status can report several at once. All six add up
    // to 63, which fits an exit status and cannot be mistaken for 77.
    int result = 0;
    try {
      if (rs_->Open()) result |= 1;
      if (rs_->Opened()) result |= 2;
      if (port_->IsOpen()) result |= 4;  // the handle was not closed
    } catch (...) {
      result |= 8;
    }
    setrlimit(RLIMIT_NPROC, &limit);
    if (!rs_->Open()) result |= 16;
    if (!rs_->Close()) result |= 32;
    // Leaves without running destructors or exit handlers, so the child does not go on as a second
    // copy of the test program.
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot limit the number of threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 opened, 2 Opened(), 4 port held, 8 threw, "
                                       "16 no second Open, 32 no Close";
}

TEST_F(ComponentTest, OpenTwiceLeavesThePortAsTheFirstOpenConfiguredIt) {
  ASSERT_TRUE(rs_->Open());
  port_->ClearHistory();
  // Differs from the configured 9600, so a second Open that touched the device would show up in
  // its block.
  rs_->bps = 19200;
  EXPECT_FALSE(rs_->Open());
  EXPECT_THAT(port_->Calls(), IsEmpty());
  EXPECT_EQ(port_->Dcb().BaudRate, 9600u);
  EXPECT_EQ(port_->OpenCount(), 1);
  EXPECT_TRUE(rs_->Opened());
}

// Each line call is tried before Open, while open and after Close. Every pass ends with the port
// closed, so the next one starts from the same state.
TEST_F(ComponentTest, LineCallsNeedAnOpenPort) {
  const struct {
    const char* name;
    // Member pointers let one loop cover both lines in both directions; `level` reads the line
    // back from the port.
    bool (Trs232c::*call)(bool);
    bool on;
    DWORD code;
    bool (gurivo::test::SimPort::*level)() const;
  } kLines[] = {
      {"SetDTR(true)", &Trs232c::SetDTR, true, SETDTR, &gurivo::test::SimPort::Dtr},
      {"SetDTR(false)", &Trs232c::SetDTR, false, CLRDTR, &gurivo::test::SimPort::Dtr},
      {"SetRTS(true)", &Trs232c::SetRTS, true, SETRTS, &gurivo::test::SimPort::Rts},
      {"SetRTS(false)", &Trs232c::SetRTS, false, CLRRTS, &gurivo::test::SimPort::Rts},
  };
  for (const auto& l : kLines) {
    SCOPED_TRACE(l.name);
    port_->ClearHistory();
    EXPECT_FALSE((rs_.get()->*l.call)(l.on)) << "before Open";
    EXPECT_FALSE(rs_->Close());
    // Calls on a closed component must fail without reaching the device at all.
    EXPECT_THAT(port_->Calls(), IsEmpty());

    ASSERT_TRUE(rs_->Open());
    port_->ClearHistory();
    EXPECT_TRUE((rs_.get()->*l.call)(l.on));
    EXPECT_THAT(port_->Escapes(), ElementsAre(l.code));
    EXPECT_EQ(((*port_).*l.level)(), l.on);
    // The same call that has just succeeded now fails at the device, and its result must pass that
    // on.
    port_->FailOnce(SerialCall::EscapeCommFunction);
    EXPECT_FALSE((rs_.get()->*l.call)(l.on)) << "the device refuses";
    ASSERT_TRUE(rs_->Close());

    port_->ClearHistory();
    EXPECT_FALSE((rs_.get()->*l.call)(l.on)) << "after Close";
    EXPECT_FALSE(rs_->Close());
    EXPECT_THAT(port_->Calls(), IsEmpty());
  }
}

TEST_F(ComponentTest, CloseReportsAFailedReleaseButIsClosedAllTheSame) {
  ASSERT_TRUE(rs_->Open());
  // The handle's release fails, but the component still lets go of it: Close returns false once,
  // and afterwards the component counts as closed.
  port_->FailOnce(SerialCall::CloseHandle);
  EXPECT_FALSE(rs_->Close());
  EXPECT_FALSE(rs_->Opened());
  EXPECT_FALSE(rs_->SetRTS(true));
}

// The component stops its modem watcher with SIGRTMIN+4, which it reserves. A program that takes
// the signal while the port is open still gets an answer from Close: false, and closed.
TEST_F(ComponentTest, CloseAnswersWhenTheProgramTakesTheReservedSignalWhileOpen) {
  port_->ModelUartDriver(/*modem_wait=*/true);
  // A handler for a modem input makes the component watch for modem changes, which starts the wait
  // this test needs.
  rs_->OnCTS = log_.Recorder("OnCTS");
  struct sigaction before {};
  // Saved before Open, so that the test can put back what the process had for this signal.
  sigaction(SIGRTMIN + 4, nullptr, &before);
  OpenAndWait();
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  // The watcher must be inside its wait before the signal is taken away; otherwise the test would
  // not meet the case it is about.
  while (!port_->InModemWait() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(port_->InModemWait());
  // An ignored signal is discarded and does not interrupt the watcher's poll, so Close cannot end
  // the wait that way.
  signal(SIGRTMIN + 4, SIG_IGN);
  // Runs on another thread so that a Close that hangs is noticed at the deadline.
  auto closed = std::async(std::launch::async, [&] { return rs_->Close(); });
  const bool answered = closed.wait_for(kDeadline) == std::future_status::ready;
  ASSERT_TRUE(answered) << "Close hangs";
  EXPECT_FALSE(closed.get()) << "the watcher could not be stopped: a failed release";
  EXPECT_FALSE(rs_->Opened());
  sigaction(SIGRTMIN + 4, &before, nullptr);
  // The change the watcher waits for ends its wait; the port opens again.
  port_->SetModemInputs(true, false, false, false);
  // `until` was fixed before the first wait, so adding kDeadline allows up to 20 seconds from that
  // point.
  while (port_->InModemWait() && std::chrono::steady_clock::now() < until + kDeadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(port_->InModemWait());
  EXPECT_TRUE(rs_->Open());
  EXPECT_TRUE(rs_->Close());
}

}  // namespace
}  // namespace component_test
