// tcommthread: the event thread of an open Trs232c. It waits for the port's communication events
// and calls the owner's handlers for them, with itself as sender, until it is asked to terminate.
#pragma once

#include <cstdint>

#include "platform/vcl/classes.h"
#include "platform/win32/serial.h"

class Trs232c;

class tcommthread : public vcl::TThread {
 public:
  explicit tcommthread(bool CreateSuspended) : vcl::TThread(CreateSuspended) {}

  // Set by Trs232c::Open before the thread is resumed.
  HANDLE hcomm = INVALID_HANDLE_VALUE;  // the port waited on
  // Bytes in the receive queue at the last receive event; back to 0 when OnPACKET fires.
  std::int32_t rxcount = 0;
  Trs232c* owner = nullptr;  // the component whose handlers are called

 protected:
  // Waits for events and dispatches each wake-up in a fixed order: break, CTS, DSR, line error,
  // ring, carrier detect, received bytes (OnPACKET, then OnRXCHAR), event character, transmit
  // queue empty. A failed wait is retried; the terminate request is checked after every return.
  void Execute() override;
};
