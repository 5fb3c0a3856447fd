// The simulated port through the layer's front end.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/win32/serial.h"
#include "platform/win32/transport.h"
#include "testing/sim_port.h"
#include "tests/win32/waits.h"

namespace {

using gurivo::test::LineChange;
using gurivo::test::SerialCall;
using gurivo::test::SimPort;
using namespace std::chrono_literals;

// Checks nothing itself, so a test can expect a failure and read GetLastError() straight
// afterwards.
HANDLE Open(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// Gives each test a registered COM1 that is already open. A test that closes the handle itself
// must set h_ to INVALID_HANDLE_VALUE, or TearDown() would close it a second time.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the open, because an unknown name is refused. The name lasts as long as
    // port_ is held, so resetting port_ takes it away.
    port_ = SimPort::Register("COM1");
    h_ = Open("COM1");
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  void SetMaskAndSettle(DWORD mask) { gurivo::test::SetMaskAndSettle(h_, mask); }
  // The future gives the events that ended the wait, or 0 when a mask change ended it.
  std::future<DWORD> WaitAsync() { return gurivo::test::WaitAsync(h_); }
  std::shared_ptr<SimPort> port_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The same error code has two sources here: the simulated port refuses a second open while it is
// in use, and the guard refuses names that nobody registered.
TEST_F(Sim, OpensOnlyWhileRegisteredAndExclusively) {
  EXPECT_TRUE(port_->IsOpen());
  EXPECT_EQ(port_->OpenCount(), 1);
  EXPECT_EQ(Open("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open("com1"), INVALID_HANDLE_VALUE);  // names match exactly; the guard refuses the rest
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(port_->IsOpen());
  // Gives up the registration, so the name now falls through to the guard although nothing has it
  // open.
  port_.reset();
  EXPECT_EQ(Open("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The call list at the end is compared as a whole, starting with the CreateFile made in SetUp().
// One more recorded call on the handle in this test would have to be added there too.
TEST_F(Sim, DefaultsAndTheComponentsOpenSequence) {
  DCB d{};
  ASSERT_TRUE(GetCommState(h_, &d));
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.XonChar, 17);
  EXPECT_EQ(d.XoffChar, 19);
  EXPECT_EQ(d.XonLim, 2048);
  EXPECT_EQ(d.XoffLim, 512);
  EXPECT_EQ(DcbDtrControl(d), DTR_CONTROL_ENABLE);
  EXPECT_TRUE(port_->Dtr());
  EXPECT_TRUE(port_->Rts());

  ASSERT_TRUE(SetupComm(h_, 1024, 1024));
  // Sets just the binary bit, so the DTR and RTS control fields both read 0, which is their
  // DISABLE mode.
  d.Flags = 1;
  // The reverse of the defaults 17 and 19 checked above; the call has to accept them.
  d.XonChar = 19;
  d.XoffChar = 17;
  ASSERT_TRUE(SetCommState(h_, &d));
  EXPECT_FALSE(port_->Dtr());  // DTR_CONTROL_DISABLE applied at the first SetCommState
  EXPECT_FALSE(port_->Rts());
  // No interval timeout and no time per byte, but a fixed total of 30000 ms for a read and for a
  // write.
  COMMTIMEOUTS t{0, 0, 30000, 0, 30000};
  ASSERT_TRUE(SetCommTimeouts(h_, &t));
  ASSERT_TRUE(SetCommMask(h_, 0));
  // All four purge flags together: abort and clear, for both directions.
  ASSERT_TRUE(PurgeComm(h_, 0x0F));
  EXPECT_EQ(port_->InQueueSize(), 1024u);
  EXPECT_EQ(port_->OutQueueSize(), 1024u);
  EXPECT_EQ(port_->Dcb().Flags, 1u);
  EXPECT_EQ(port_->Timeouts().ReadTotalTimeoutConstant, 30000u);
  EXPECT_EQ(port_->Masks(), std::vector<DWORD>{0});
  EXPECT_EQ(port_->Purges(), std::vector<DWORD>{0x0F});
  const std::vector<SerialCall> expected = {SerialCall::CreateFile,      SerialCall::GetCommState,
                                            SerialCall::SetupComm,       SerialCall::SetCommState,
                                            SerialCall::SetCommTimeouts, SerialCall::SetCommMask,
                                            SerialCall::PurgeComm};
  EXPECT_EQ(port_->Calls(), expected);
}

// The DTR mode in a DCB acts when it differs from the mode set before, not each time it is
// written. Otherwise any unrelated SetCommState() would undo what EscapeCommFunction() did to the
// line.
TEST_F(Sim, DtrRtsModeAppliedOnlyWhenItChanges) {
  DCB d{};
  GetCommState(h_, &d);
  DcbSetDtrControl(d, DTR_CONTROL_DISABLE);
  ASSERT_TRUE(SetCommState(h_, &d));
  EXPECT_FALSE(port_->Dtr());
  ASSERT_TRUE(EscapeCommFunction(h_, SETDTR));
  ASSERT_TRUE(SetCommState(h_, &d));  // same mode again: DTR stays up
  EXPECT_TRUE(port_->Dtr());
  DcbSetDtrControl(d, DTR_CONTROL_ENABLE);
  // Lowered by hand first, so that the change from DISABLE to ENABLE has something to raise.
  ASSERT_TRUE(EscapeCommFunction(h_, CLRDTR));
  ASSERT_TRUE(SetCommState(h_, &d));
  EXPECT_TRUE(port_->Dtr());
}

// Two records are kept apart. LineHistory() takes successful DTR and RTS calls, even one that
// repeats the present level, while Escapes() takes each code asked for, including the failed
// CLRRTS and the unknown 77.
TEST_F(Sim, LineHistoryAndEscapes) {
  port_->ClearHistory();
  ASSERT_TRUE(EscapeCommFunction(h_, SETDTR));
  ASSERT_TRUE(EscapeCommFunction(h_, SETDTR));
  ASSERT_TRUE(EscapeCommFunction(h_, SETRTS));
  ASSERT_TRUE(EscapeCommFunction(h_, CLRDTR));
  // Hits the CLRRTS that follows, which is why RTS is still up when checked further down.
  port_->FailOnce(SerialCall::EscapeCommFunction);
  EXPECT_FALSE(EscapeCommFunction(h_, CLRRTS));
  EXPECT_FALSE(EscapeCommFunction(h_, 77));
  ASSERT_TRUE(EscapeCommFunction(h_, SETBREAK));
  const std::vector<LineChange> history = {{LineChange::DTR, true},
                                           {LineChange::DTR, true},
                                           {LineChange::RTS, true},
                                           {LineChange::DTR, false}};
  EXPECT_EQ(port_->LineHistory(), history);
  EXPECT_EQ(port_->Escapes(),
            (std::vector<DWORD>{SETDTR, SETDTR, SETRTS, CLRDTR, CLRRTS, 77, SETBREAK}));
  EXPECT_FALSE(port_->Dtr());
  EXPECT_TRUE(port_->Rts());
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  // DTR is already low by now, so RTS is the line that can show that closing drops them.
  EXPECT_FALSE(port_->Rts());  // HUPCL
}

// FailOnce() is used up by the next call of its kind, while FailAlways() holds until it is called
// again with false.
TEST_F(Sim, FailOnceAndAlways) {
  port_->FailOnce(SerialCall::SetupComm);
  EXPECT_FALSE(SetupComm(h_, 10, 10));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_TRUE(SetupComm(h_, 10, 10));
  port_->FailAlways(SerialCall::SetCommState);
  DCB d{};
  GetCommState(h_, &d);
  d.BaudRate = 1234;
  EXPECT_FALSE(SetCommState(h_, &d));
  EXPECT_FALSE(SetCommState(h_, &d));
  EXPECT_EQ(port_->Dcb().BaudRate, 9600u);  // a failed call changes nothing
  port_->FailAlways(SerialCall::SetCommState, false);
  EXPECT_TRUE(SetCommState(h_, &d));
  EXPECT_EQ(port_->Dcb().BaudRate, 1234u);
  port_->FailOnce(SerialCall::CloseHandle);
  EXPECT_FALSE(CloseHandle(h_));
  // A failed close leaves the handle valid and the port open, so the same handle can be closed
  // again.
  EXPECT_TRUE(port_->IsOpen());
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  port_->FailOnce(SerialCall::CreateFile);
  EXPECT_EQ(Open("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Kept in h_ so that TearDown() closes it.
  h_ = Open("COM1");
  EXPECT_NE(h_, INVALID_HANDLE_VALUE);
}

TEST_F(Sim, SetCommStateValidatesLikeTheTtyFrontEnd) {
  DCB d{};
  GetCommState(h_, &d);
  // One above the largest byte size. The refusal must come before anything reaches the device,
  // whose own DCB still says 8.
  d.ByteSize = 9;
  EXPECT_FALSE(SetCommState(h_, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(port_->Dcb().ByteSize, 8);
}

// Covers both orders of wait and data. The first bytes arrive while a wait is asleep and have to
// wake it; the second batch arrives with no wait running and has to be kept for the next one.
TEST_F(Sim, ReceiveRaisesRxcharAndRxflag) {
  DCB d{};
  GetCommState(h_, &d);
  d.EvtChar = '\r';
  ASSERT_TRUE(SetCommState(h_, &d));
  SetMaskAndSettle(EV_RXCHAR | EV_RXFLAG);
  auto w = WaitAsync();
  // Without this the bytes could arrive before the wait begins, and the wake-up would go untested.
  ASSERT_TRUE(port_->WaitUntilWaiting(5s));
  port_->Receive("ab");
  EXPECT_EQ(w.get(), EV_RXCHAR);
  port_->Receive("c\r");
  DWORD ev = 0;
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_RXCHAR | EV_RXFLAG);
  COMSTAT st{};
  ASSERT_TRUE(ClearCommError(h_, nullptr, &st));
  // Waiting for events takes no bytes from the queue: a, b, c and the carriage return are all
  // still there.
  EXPECT_EQ(st.cbInQue, 4u);
  ASSERT_TRUE(PurgeComm(h_, PURGE_RXCLEAR));
  ASSERT_TRUE(ClearCommError(h_, nullptr, &st));
  EXPECT_EQ(st.cbInQue, 0u);
}

TEST_F(Sim, RaiseEventsGivesOneWaitAllOfThemWithinTheMask) {
  SetMaskAndSettle(EV_BREAK | EV_CTS | EV_RXCHAR | EV_TXEMPTY);
  // EV_RING is the one event here that the mask leaves out, so the single wait below must return
  // the other four together.
  port_->RaiseEvents(EV_BREAK | EV_CTS | EV_RXCHAR | EV_RING | EV_TXEMPTY);
  DWORD ev = 0;
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_BREAK | EV_CTS | EV_RXCHAR | EV_TXEMPTY);
  auto w = WaitAsync();
  // Nothing may be left over from the events already reported, so this wait has to stay asleep.
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  port_->RaiseEvents(EV_RING);  // outside the mask: dropped
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  // Any mask change ends a pending wait with 0 events, which also lets the thread finish.
  SetCommMask(h_, EV_RING);
  EXPECT_EQ(w.get(), 0u);
}

TEST_F(Sim, ModemInputsBreaksAndErrors) {
  SetMaskAndSettle(EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR);
  DWORD ev = 0;
  // The arguments are CTS, DSR, ring and carrier, in that order.
  port_->SetModemInputs(true, false, true, false);
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_CTS);  // ring leading edge: nothing
  // Ring falls here while DSR and carrier rise, and it is the falling edge of ring that counts as
  // EV_RING. CTS keeps its level and so is not reported again.
  port_->SetModemInputs(true, true, false, true);
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_DSR | EV_RING | EV_RLSD);
  // Both happen before the wait begins and are returned by it as one set of events.
  port_->Break();
  port_->LineError(CE_FRAME | CE_OVERRUN);
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_BREAK | EV_ERR);
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(h_, &errors, nullptr));
  EXPECT_EQ(errors, CE_BREAK | CE_FRAME | CE_OVERRUN);
  // Reading the errors clears them, so a second look finds none.
  ASSERT_TRUE(ClearCommError(h_, &errors, nullptr));
  EXPECT_EQ(errors, 0u);
}

// ClearCommError() empties the stored errors, but must not use up the events that go with them. A
// program that polls for errors while another thread waits would otherwise miss the break.
TEST_F(Sim, ErrorsAndBreaksThatClearCommErrorSeesStillRaiseTheirEvent) {
  SetMaskAndSettle(EV_BREAK | EV_ERR | EV_RXCHAR);
  port_->Break();
  port_->LineError(CE_RXPARITY);
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(h_, &errors, nullptr));  // looks before the wait does
  EXPECT_EQ(errors, CE_BREAK | CE_RXPARITY);
  auto w = WaitAsync();
  const bool ended = w.wait_for(5s) == std::future_status::ready;
  // Ends a wait that missed its events, so that get() below can't block for good; such a wait
  // gives 0 and the test fails instead of hanging.
  if (!ended) SetCommMask(h_, 0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(w.get(), ended ? DWORD{EV_BREAK | EV_ERR} : 0u);
}

// Events count from the moment the mask includes them, whereas line errors are stored whatever the
// mask says. The first break therefore never ends a wait, yet ClearCommError() still finds it.
TEST_F(Sim, WhatAMaskDidNotWatchIsNotReportedLaterButItsErrorsAre) {
  SetMaskAndSettle(EV_RXCHAR);
  port_->Break();  // not watched
  SetMaskAndSettle(EV_RXCHAR | EV_BREAK);
  auto w = WaitAsync();
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout);
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(h_, &errors, nullptr));
  EXPECT_EQ(errors, CE_BREAK);
  // The same wait is still pending and must be woken by this second break alone.
  port_->Break();  // watched now
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.get(), EV_BREAK);
}

TEST_F(Sim, LoopbackReflectsDtrToDsrAndRtsToCts) {
  // Switched on before the mask is set, so that any change it makes itself is not taken for an
  // event below. Both lines are up since the open, so clearing each one is a real change.
  port_->SetLoopback(true);
  SetMaskAndSettle(EV_CTS | EV_DSR);
  ASSERT_TRUE(EscapeCommFunction(h_, CLRDTR));
  DWORD ev = 0;
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_DSR);
  ASSERT_TRUE(EscapeCommFunction(h_, CLRRTS));
  ASSERT_TRUE(WaitCommEvent(h_, &ev, nullptr));
  EXPECT_EQ(ev, EV_CTS);
}

TEST_F(Sim, MaskChangeWakesAndEmptyMaskSleeps) {
  SetMaskAndSettle(0);
  auto w = WaitAsync();
  // Makes sure that the wait is asleep before the byte arrives, which an empty mask must ignore.
  ASSERT_TRUE(port_->WaitUntilWaiting(5s));
  port_->Receive("x");
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  // Sets the same value again: the call itself wakes the wait, not a difference between the masks.
  ASSERT_TRUE(SetCommMask(h_, 0));
  EXPECT_EQ(w.get(), 0u);
}

// A wait whose poll() fails for a reason other than a signal fails, instead of calling it again
// and again: here poll() is given more descriptors than RLIMIT_NOFILE allows.
TEST_F(Sim, WaitWhosePollFailsReturnsTheFailure) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer and UBSan probe memory through a pipe of their own, which a limit of one
  // descriptor refuses: they would take every object they check for an invalid one.
  GTEST_SKIP() << "the address and undefined-behaviour sanitizers need descriptors that a limit of "
                  "one takes away";
#endif
  SetMaskAndSettle(EV_RXCHAR);
  auto start_wait = [&] {
    return std::async(std::launch::async, [&] {
      DWORD ev = 0;
      const BOOL ok = WaitCommEvent(h_, &ev, nullptr);
      // Read on the thread that waited, since the last error is kept per thread.
      return std::pair<BOOL, DWORD>(ok, GetLastError());
    });
  };
  // One wait as below first: a sanitizer build's type checks need a descriptor of their own the
  // first time they meet a type, which they would not get below.
  auto first = start_wait();
  ASSERT_TRUE(port_->WaitUntilWaiting(5s));
  port_->Receive("x");
  ASSERT_TRUE(first.get().first);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit one = before;
  // Lowers the soft limit alone, which may be raised again without privileges. Descriptors that
  // are already open stay open, but poll() refuses a longer list than the limit.
  one.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
  auto w = start_wait();
  const bool returned = w.wait_for(2s) == std::future_status::ready;
  // Put back before any check that could leave the test early, or the tests after it would run
  // with a limit of one descriptor.
  setrlimit(RLIMIT_NOFILE, &before);
  if (!returned) port_->Receive("x");  // ends a wait that kept calling poll()
  const auto [ok, error] = w.get();
  EXPECT_TRUE(returned) << "the wait kept calling poll()";
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
}

// A removed device does not end the wait; a mask change or closing the handle does. The loop
// counts each return: none after the unplugging, one after SetCommMask(), and a second with
// ERROR_OPERATION_ABORTED after CloseHandle(), which ends the thread.
TEST_F(Sim, UnplugLatchesRemoved) {
  SetMaskAndSettle(EV_RXCHAR);
  std::atomic<int> returns{0};
  auto w = std::async(std::launch::async, [&] {
    for (;;) {
      DWORD ev = 0;
      WaitCommEvent(h_, &ev, nullptr);
      ++returns;
      if (GetLastError() == ERROR_OPERATION_ABORTED) return;
    }
  });
  ASSERT_TRUE(port_->WaitUntilWaiting(5s));
  port_->Unplug();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returns.load(), 0);
  EXPECT_FALSE(EscapeCommFunction(h_, SETDTR));
  // Called twice because the failure has to last, not just be reported once.
  EXPECT_FALSE(EscapeCommFunction(h_, SETDTR));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(port_->LineHistory().empty());
  EXPECT_TRUE(SetCommMask(h_, 0));
  std::this_thread::sleep_for(50ms);
  // One and not more: the second wait on the removed device sleeps as well, instead of returning
  // over and over.
  EXPECT_EQ(returns.load(), 1);
  EXPECT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  w.get();
  EXPECT_EQ(returns.load(), 2);
  EXPECT_EQ(Open("COM1"), INVALID_HANDLE_VALUE);
  // The port is still registered but unplugged, hence a different error from that of an unknown
  // name.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Once the layer sees the device gone, by a failing call or in the wait, it lets go of it at
// once: the device, plugged back in, opens again while the old handle is still open, and the old
// handle keeps failing, and closing it leaves the new one alone.
TEST(SimRemoval, RemovedDeviceIsLetGoOfAndOpensAgainWhenPluggedBackIn) {
  // The two ways to notice the removal: a line call that fails, or a wait that was already asleep
  // when the device went away.
  struct Case {
    const char* found_by;
    bool waiting;
  };
  for (const Case& c : {Case{"a line call", false}, Case{"the wait", true}}) {
    SCOPED_TRACE(c.found_by);
    auto port = SimPort::Register("/dev/ttyUSB0");
    HANDLE old = Open("/dev/ttyUSB0");
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    gurivo::test::SetMaskAndSettle(old, EV_RXCHAR);
    std::future<DWORD> wait;
    if (c.waiting) {
      wait = gurivo::test::WaitAsync(old);
      ASSERT_TRUE(port->WaitUntilWaiting(5s));
    }
    port->Unplug();
    if (!c.waiting) {
      EXPECT_FALSE(EscapeCommFunction(old, SETDTR));
    }
    // The old handle is still open at this point, so the count can reach 0 only if the layer
    // released the device by itself.
    EXPECT_TRUE(gurivo::test::Eventually([&] { return port->OpenCount() == 0; }))
        << "the handle still holds the vanished device";
    port->PlugIn();
    HANDLE again = Open("/dev/ttyUSB0");
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(EscapeCommFunction(again, SETDTR));
    EXPECT_FALSE(EscapeCommFunction(old, SETRTS));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    if (c.waiting) {
      // The wait has let go of the device but is still asleep, and needs a mask change to return
      // its failure.
      ASSERT_TRUE(SetCommMask(old, 0));
      EXPECT_EQ(wait.get(), 0xDEADu) << "the wait on the vanished device fails";
    }
    EXPECT_TRUE(CloseHandle(old));
    EXPECT_EQ(port->OpenCount(), 1);
    // Closing a device drops its lines, so a low DTR here would mean that the old handle's close
    // had reached the reopened port.
    EXPECT_TRUE(port->Dtr()) << "closing the old handle touched the new one";
    EXPECT_TRUE(CloseHandle(again));
  }
}

TEST(SimRegistration, SetDeviceDcbAndReRegistration) {
  auto a = SimPort::Register("/dev/sim-a");
  DCB d{};
  d.BaudRate = 4800;
  d.ByteSize = 7;
  d.XonChar = 1;
  d.XoffChar = 2;
  // Set before the open, which has to take over the device's settings rather than put the defaults
  // 9600 and 8 in their place.
  a->SetDeviceDcb(d);
  HANDLE h = Open("/dev/sim-a");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB got{};
  ASSERT_TRUE(GetCommState(h, &got));
  EXPECT_EQ(got.BaudRate, 4800u);
  EXPECT_EQ(got.ByteSize, 7);
  CloseHandle(h);
  {
    auto b = SimPort::Register("/dev/sim-a");  // replaces a
    h = Open("/dev/sim-a");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(b->IsOpen());
    // a is still held here, but the name now leads to b, so the open must not touch a.
    EXPECT_FALSE(a->IsOpen());
    CloseHandle(h);
  }
  // b's end unregistered the name; a's later end must not disturb anything.
  EXPECT_EQ(Open("/dev/sim-a"), INVALID_HANDLE_VALUE);
}

// The transport table: a simulated port's exact name wins over every prefix, then the longest
// prefix; a name no entry claims is a tty path (which the test guard refuses).
TEST(TransportTable, ExactNameThenLongestPrefixThenTty) {
  // Makes an opener that fails with a fixed error, so that the error code tells which table entry
  // was chosen.
  auto refusing = [](DWORD error) {
    return [error](const std::string& name) {
      win32::detail::Opened r;
      r.path = name;
      r.win32_error = error;
      return r;
    };
  };
  win32::detail::AddTransport({"net://", false, refusing(ERROR_INVALID_NAME)});
  win32::detail::AddTransport({"net://lab/", false, refusing(ERROR_NOT_SUPPORTED)});
  auto sim = SimPort::Register("net://lab/sim");
  const struct {
    const char* name;
    DWORD error;  // ERROR_SUCCESS: the simulated port opened
  } cases[] = {
      {"net://lab/sim", ERROR_SUCCESS},       {"net://lab/simx", ERROR_NOT_SUPPORTED},
      {"net://lab", ERROR_INVALID_NAME},      {"net:/", ERROR_ACCESS_DENIED},
      {"NET://lab/sim", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = Open(c.name);
    // Checked for the successful open too, which has to leave ERROR_SUCCESS behind.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // The table outlives the test, so its entries must be taken out by hand. The last open below
  // confirms it: with a prefix left, its error would differ from the guard's.
  win32::detail::RemoveTransport("net://lab/", false);
  win32::detail::RemoveTransport("net://", false);
  sim.reset();
  EXPECT_EQ(Open("net://lab/sim"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
