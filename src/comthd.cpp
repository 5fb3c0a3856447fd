/*
 * Runs the event loop of an open port, turning each successful WaitCommEvent into handler calls
 * whose order comes from the row order of two tables and the receive step between them.
 */
#include "src/comthd.h"

#include "src/rs232c.h"

namespace {

// The events other than received bytes, with their handlers, in dispatch order around it.
struct EventRow {
  DWORD bit;
  rsevent Trs232c::*handler;
};
constexpr EventRow kBeforeReceive[] = {
    {EV_BREAK, &Trs232c::OnBREAK}, {EV_CTS, &Trs232c::OnCTS},   {EV_DSR, &Trs232c::OnDSR},
    {EV_ERR, &Trs232c::OnERR},     {EV_RING, &Trs232c::OnRING}, {EV_RLSD, &Trs232c::OnRLSD},
};
constexpr EventRow kAfterReceive[] = {
    {EV_RXFLAG, &Trs232c::OnRXFLAG},
    {EV_TXEMPTY, &Trs232c::OnTXEMPTY},
};

}  // namespace

void tcommthread::Execute() {
  while (!Terminated()) {
    DWORD events = 0;
    if (!WaitCommEvent(hcomm, &events, nullptr)) continue;

    for (const EventRow& row : kBeforeReceive)
      if (events & row.bit) (owner->*row.handler)(this);

    if (events & EV_RXCHAR) {
      COMSTAT status{};
      DWORD errors = 0;
      if (ClearCommError(hcomm, &errors, &status))
        rxcount = static_cast<std::int32_t>(status.cbInQue);
      // Get takes one copy of the handler, so clearing OnPACKET from another thread cannot empty
      // it between this test and the call.
      if (auto packet = owner->OnPACKET.Get()) {
        // Loaded once, so both tests see the same value. With packetsize 8, 10 queued bytes fire
        // the handler and 5 do not.
        const std::int32_t size = owner->packetsize.load();
        if (size != 0 && size <= rxcount) {
          rxcount = 0;
          (*packet)(this);
        }
      }
      owner->OnRXCHAR(this);
    }

    for (const EventRow& row : kAfterReceive)
      if (events & row.bit) (owner->*row.handler)(this);
  }
}
