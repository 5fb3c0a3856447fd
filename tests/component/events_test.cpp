// The event thread: which events are watched, the dispatch order, OnPACKET, and the thread's life
// from Open to Close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/component/component_fixture.h"

namespace component_test {
namespace {

using gurivo::test::SerialCall;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Drives a component on a simulated port and checks which handlers run, in what order and with
// which port calls. Typically a test assigns handlers that write to a log, opens the port, injects
// bytes or events from the test thread, and waits for the log to reach a count before comparing
// it. Line-event handlers run on the event thread, so where they capture locals, Close has to end
// that thread before the locals go out of scope. The table below supplies both the mask bit of
// each handler and the expected dispatch order.
struct CommEvent {
  const char* name;
  rsevent Trs232c::*handler;
  DWORD watched;  // the mask bit that assigning the handler adds
};

// In dispatch order.
const CommEvent kCommEvents[] = {
    {"BREAK", &Trs232c::OnBREAK, EV_BREAK},    {"CTS", &Trs232c::OnCTS, EV_CTS},
    {"DSR", &Trs232c::OnDSR, EV_DSR},          {"ERR", &Trs232c::OnERR, EV_ERR},
    {"RING", &Trs232c::OnRING, EV_RING},       {"RLSD", &Trs232c::OnRLSD, EV_RLSD},
    {"PACKET", &Trs232c::OnPACKET, EV_RXCHAR}, {"RXCHAR", &Trs232c::OnRXCHAR, EV_RXCHAR},
    {"RXFLAG", &Trs232c::OnRXFLAG, EV_RXFLAG}, {"TXEMPTY", &Trs232c::OnTXEMPTY, EV_TXEMPTY},
};

// Each row gets a fresh component with one line-event handler, so the mask must equal that row's
// bit exactly. Every event is then raised at once and the log must still hold just the row's name.
// PACKET and RXCHAR share EV_RXCHAR, so for them only the log tells which handler ran.
TEST_F(ComponentTest, EachAssignedHandlerAddsItsEventToTheMask) {
  for (const CommEvent& e : kCommEvents) {
    SCOPED_TRACE(e.name);
    CallLog log;
    rs_ = NewComponent();
    // Negative, so that OnPACKET fires on a receive event although the test queues no bytes; with
    // 0 the PACKET row would log nothing.
    rs_->packetsize = -1;
    (*rs_).*e.handler = log.Recorder(e.name);
    // Assigned to show that these two handlers add no bit to the mask.
    rs_->OnOpen = [](vcl::TObject*) {};
    rs_->OnClose = [](vcl::TObject*) {};
    port_->ClearHistory();
    OpenAndWait();
    ASSERT_THAT(port_->Masks(), ElementsAre(e.watched));
    port_->RaiseEvents(EV_ALL);
    ASSERT_TRUE(log.WaitForCount(1));
    ASSERT_TRUE(rs_->Close());
    EXPECT_THAT(log.Entries(), ElementsAre(e.name));
  }
  rs_ = NewComponent();
  port_->ClearHistory();
  // Left open at the end of the test: the component's destructor closes the port.
  ASSERT_TRUE(rs_->Open());
  EXPECT_THAT(port_->Masks(), ElementsAre(0u)) << "no handlers, no events";
}

// All ten handlers are assigned and one EV_ALL wakes the thread, so the log must repeat the table
// row by row, with PACKET ahead of RXCHAR although both come from the same bit.
TEST_F(ComponentTest, OneWakeUpDispatchesInFixedOrderWithTheThreadAsSender) {
  for (const CommEvent& e : kCommEvents) {
    (*rs_).*e.handler = [this, name = std::string(e.name)](vcl::TObject* sender) {
      log_.Add(EventThreadOf(sender, *rs_) ? name : name + " from a wrong sender");
    };
  }
  rs_->packetsize = -1;
  OpenAndWait();
  port_->RaiseEvents(EV_ALL);
  ASSERT_TRUE(log_.WaitForCount(std::size(kCommEvents)));
  ASSERT_TRUE(rs_->Close());
  std::vector<std::string> order;
  for (const CommEvent& e : kCommEvents) order.push_back(e.name);
  EXPECT_THAT(log_.Entries(), ElementsAreArray(order));
}

TEST_F(ComponentTest, PacketFiresWhenTheQueueHoldsPacketsizeBytes) {
  // Nobody reads the queue, so it grows from 1 to 5 bytes. With packetsize 4 the first three bytes
  // give R1 R2 R3; at 4 and again at 5 bytes the limit is met, OnPACKET runs first, and both
  // handlers see rxcount 0. A packetsize of 0 turns OnPACKET off, and a negative one is met by
  // every receive event.
  const struct {
    std::int32_t packetsize;
    const char* calls;  // P: OnPACKET, R: OnRXCHAR, each with rxcount, for five single bytes
  } kCases[] = {
      {4, "R1 R2 R3 P0 R0 P0 R0"},
      {0, "R1 R2 R3 R4 R5"},
      {-3, "P0 R0 P0 R0 P0 R0 P0 R0 P0 R0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.packetsize);
    CallLog log, rxchars;
    rs_ = NewComponent();
    rs_->packetsize = c.packetsize;
    auto record = [&](char tag) {
      // The tag is copied because the parameter of the outer lambda is gone by the time the
      // handler runs; the logs are captured by reference and outlive the Close below.
      return [&, tag](vcl::TObject* sender) {
        tcommthread* thread = EventThreadOf(sender, *rs_);
        log.Add(thread ? tag + std::to_string(thread->rxcount) : "wrong sender");
        // Added after the entry in log, so once rxchars holds n entries, the calls for the first n
        // bytes are all logged.
        if (tag == 'R') rxchars.Add("");
      };
    };
    rs_->OnPACKET = record('P');
    rs_->OnRXCHAR = record('R');
    OpenAndWait();
    for (std::size_t byte = 1; byte <= 5; ++byte) {
      port_->Receive("x");
      // One receive event per byte: its OnRXCHAR comes before the next byte arrives.
      ASSERT_TRUE(rxchars.WaitForCount(byte));
    }
    ASSERT_TRUE(rs_->Close());
    std::string calls;
    for (const std::string& entry : log.Entries()) calls += (calls.empty() ? "" : " ") + entry;
    EXPECT_EQ(calls, c.calls);
  }
}

// Only OnCTS is set at Open, so the mask stays EV_CTS and the later RXCHAR and BREAK handlers get
// nothing, while the replaced CTS handler takes effect at once. The second EV_CTS is a later
// wake-up: an RXCHAR wrongly dispatched by the first would be logged before it and break the
// comparison.
TEST_F(ComponentTest, HandlersAreLookedUpAtEachEventButTheMaskIsFixedAtOpen) {
  rs_->OnCTS = log_.Recorder("first CTS");
  OpenAndWait();
  rs_->OnCTS = log_.Recorder("CTS");
  rs_->OnRXCHAR = log_.Recorder("RXCHAR");
  rs_->OnBREAK = log_.Recorder("BREAK");
  port_->RaiseEvents(EV_RXCHAR | EV_BREAK | EV_CTS);
  ASSERT_TRUE(log_.WaitForCount(1));
  port_->RaiseEvents(EV_CTS);
  ASSERT_TRUE(log_.WaitForCount(2));
  ASSERT_TRUE(rs_->Close());
  EXPECT_THAT(log_.Entries(), ElementsAre("CTS", "CTS"));
}

// The event thread reads the queue (ClearCommError) at every receive event; a break or line error
// that arrives just before that read must still reach its handler.
TEST_F(ComponentTest, BreakOrErrorArrivingWithReceivedBytesStillFiresItsHandler) {
  // The unary plus turns each lambda into a plain function pointer, which gives both pairs in the
  // loop below the same type.
  auto line_error = +[](gurivo::test::SimPort& p) { p.LineError(CE_FRAME); };
  auto brk = +[](gurivo::test::SimPort& p) { p.Break(); };
  for (auto [name, inject] : {std::pair{"BREAK", brk}, std::pair{"ERR", line_error}}) {
    SCOPED_TRACE(name);
    CallLog log;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    rs_ = NewComponent();
    // OnRING runs before the receive read of the same wake-up: the line event lands there.
    rs_->OnRING = [&](vcl::TObject*) {
      log.Add("RING");
      // A promise can be set only once, so EV_RING may be raised just once for each component
      // here.
      entered.set_value();
      released.wait();
    };
    rs_->OnRXCHAR = log.Recorder("RXCHAR");
    rs_->OnBREAK = log.Recorder("BREAK");
    rs_->OnERR = log.Recorder("ERR");
    OpenAndWait();
    port_->RaiseEvents(EV_RING | EV_RXCHAR);
    entered.get_future().wait();
    inject(*port_);
    release.set_value();
    // An expectation rather than an assertion, so that after a timeout Close still runs while the
    // log and the promises exist.
    EXPECT_TRUE(log.WaitForCount(3));
    ASSERT_TRUE(rs_->Close());
    // BREAK and ERR come before RING in dispatch order, but their turn in this wake-up had passed
    // when the line event arrived, so the handler runs after RXCHAR.
    EXPECT_THAT(log.Entries(), ElementsAre("RING", "RXCHAR", name));
  }
}

// Handlers and packetsize are rewritten 2000 times while another thread keeps the events coming.
// The packetsize cycles through -2 to 2, which covers the negative, zero and positive cases.
TEST_F(ComponentTest, HandlersAndPacketsizeMayChangeWhileEventsArrive) {
  std::atomic<int> calls{0};
  vcl::TNotifyEvent count = [&](vcl::TObject*) { ++calls; };
  rs_->OnRXCHAR = count;
  rs_->OnPACKET = count;
  OpenAndWait();
  std::atomic<bool> stop{false};
  // No assertion may stand between here and the join: it would return from the test with the
  // thread still joinable, which ends the program.
  std::thread line([&] {
    while (!stop.load()) port_->Receive("x");
  });
  for (int i = 0; i < 2000; ++i) {
    rs_->OnRXCHAR = (i % 2) ? count : nullptr;
    rs_->OnPACKET = (i % 3) ? count : nullptr;
    rs_->packetsize = i % 5 - 2;
    if (i % 100 == 0) std::this_thread::yield();
  }
  rs_->OnRXCHAR = count;
  const int before = calls.load();
  // The deadline turns a lost handler into a failed expectation instead of an endless loop.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (calls.load() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  stop = true;
  line.join();
  EXPECT_GT(calls.load(), before) << "events still reach the handler assigned last";
  EXPECT_TRUE(rs_->Close());
}

TEST_F(ComponentTest, CloseEndsAWaitingThreadAndReleasesThePort) {
  OpenAndWait();
  port_->ClearHistory();
  auto closing = std::async(std::launch::async, [&] { return rs_->Close(); });
  ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready) << "Close hangs";
  EXPECT_TRUE(closing.get());
  EXPECT_FALSE(port_->IsOpen());
  std::vector<SerialCall> calls;
  // The event thread's own calls can fall anywhere among those of Close, so they are left out
  // before the order is compared.
  for (SerialCall c : port_->Calls())
    if (c != SerialCall::WaitCommEvent && c != SerialCall::ClearCommError) calls.push_back(c);
  // The order matters: pending transfers are aborted, then the zero mask ends the thread's wait,
  // and only then is the handle closed.
  EXPECT_THAT(calls,
              ElementsAre(SerialCall::PurgeComm, SerialCall::SetCommMask, SerialCall::CloseHandle));
  EXPECT_THAT(port_->Purges(), ElementsAre(PURGE_TXABORT | PURGE_RXABORT));
  EXPECT_THAT(port_->Masks(), ElementsAre(0u));
  EXPECT_TRUE(rs_->Open()) << "and it opens again";
}

// OnRXCHAR is held on a future while another thread calls Close, which must not return before the
// handler does. The log then shows OnClose after the end of OnRXCHAR.
TEST_F(ComponentTest, OpenAndCloseHandlersRunOnTheCallersThreadAroundTheEventThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rs_->OnOpen = [&](vcl::TObject* sender) {
    log_.Add(std::string("open") + (sender == rs_.get() ? "" : " from a wrong sender") +
             (rs_->SetDTR(true) ? " line works" : ""));
  };
  rs_->OnRXCHAR = [&](vcl::TObject*) {
    log_.Add("rxchar begins");
    released.wait();
    log_.Add("rxchar ends");
  };
  // By the time OnClose runs the component must count as closed and refuse SetDTR, while the port
  // itself is still held; hence the expected "close before release".
  rs_->OnClose = [&](vcl::TObject* sender) {
    log_.Add(std::string("close") + (sender == rs_.get() ? "" : " from a wrong sender") +
             (rs_->Opened() || rs_->SetDTR(true) ? " still open" : "") +
             (port_->IsOpen() ? " before release" : ""));
  };
  OpenAndWait();
  port_->Receive("x");
  ASSERT_TRUE(log_.WaitForCount(2));
  auto closing = std::async(std::launch::async, [&] { return rs_->Close(); });
  // Give a Close that does not wait for the thread the time to show it.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_THAT(log_.Entries(), ElementsAre("open line works", "rxchar begins", "rxchar ends",
                                          "close before release"));
}

// Close waits for the event thread to finish, so a call from that thread would wait for itself. It
// must return false before it purges or changes the mask, leaving the port usable for the final
// Close from the test thread.
TEST_F(ComponentTest, CloseFromAHandlerOnTheEventThreadChangesNothing) {
  rs_->OnRXCHAR = [&](vcl::TObject*) { log_.Add(rs_->Close() ? "closed" : "refused"); };
  OpenAndWait();
  port_->ClearHistory();
  port_->Receive("x");
  ASSERT_TRUE(log_.WaitForCount(1));
  EXPECT_THAT(log_.Entries(), ElementsAre("refused"));
  EXPECT_THAT(port_->Purges(), IsEmpty());
  EXPECT_THAT(port_->Masks(), IsEmpty());
  EXPECT_TRUE(rs_->Opened());
  EXPECT_TRUE(port_->IsOpen());
  EXPECT_TRUE(rs_->SetRTS(true));
  EXPECT_TRUE(rs_->Close());
}

TEST_F(ComponentTest, DestroyingTheComponentClosesAnOpenPort) {
  {
    SCOPED_TRACE("never opened");
    port_->ClearHistory();
    rs_.reset();
    EXPECT_THAT(port_->Calls(), IsEmpty());
  }
  {
    SCOPED_TRACE("open, destroyed by itself");
    rs_ = NewComponent();
    rs_->OnRXCHAR = [](vcl::TObject*) {};
    rs_->OnClose = log_.Recorder("close");
    OpenAndWait();
    rs_.reset();
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_THAT(log_.Entries(), ElementsAre("close"));
  }
  {
    SCOPED_TRACE("open, its OnClose throwing");
    rs_ = NewComponent();
    rs_->OnClose = [&](vcl::TObject*) {
      log_.Add("close throws");
      throw std::runtime_error("from OnClose");
    };
    OpenAndWait();
    EXPECT_THROW(rs_->Close(), std::runtime_error) << "Close passes it to its caller";
    EXPECT_FALSE(port_->IsOpen()) << "the port released first";
    EXPECT_FALSE(rs_->Opened());
    // Opens again after the throwing Close, so that the destructor meets an open port with the
    // same handler; this gives the second "close throws" entry.
    OpenAndWait();
    rs_.reset();  // a destructor that let it through would end the program here
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_THAT(log_.Entries(), ElementsAre("close", "close throws", "close throws"));
  }
  {
    SCOPED_TRACE("open, destroyed with its owner");
    auto owner = std::make_unique<vcl::TComponent>(nullptr);
    // The owner destroys the component, so the unique_ptr has to give it up or it would be deleted
    // twice.
    Trs232c* owned = NewComponent(owner.get()).release();
    ASSERT_TRUE(owned->Open());
    owner.reset();
    EXPECT_FALSE(port_->IsOpen());
  }
}

}  // namespace
}  // namespace component_test
