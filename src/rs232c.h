// Trs232c: a non-visual component for one serial port. Its published properties hold the port's
// settings; Open configures the device from them and starts an event thread (tcommthread, unit
// comthd) that reports line and receive events to the assigned handlers; SetDTR and SetRTS switch
// the two modem-control outputs; Close stops the thread and releases the port. Every operation
// reports by its boolean result and throws nothing of its own. OnOpen and OnClose run on the
// caller's thread: an exception one of them throws reaches the caller of Open or Close, the port
// then open (Open) or already released (Close); destroying the component, which calls Close,
// drops an exception from OnClose instead. An exception from a handler on the event thread ends
// that thread (the port stays open, and Close releases it).
//
// The component reserves signal SIGRTMIN+4. While modem events (OnCTS, OnDSR, OnRING, OnRLSD) are
// watched on a driver that can wait for modem changes, a helper thread sleeps in that wait, and
// the signal ends it. Its handler (a no-op) is installed only where the program left the signal
// at its default; a program that set its own disposition before Open gets no helper (modem inputs
// are then sampled every 20 ms). A program that takes the signal while the port is open makes
// Close return false, after about 0.1 s, instead of hanging; the device is released when the
// driver's wait ends.
//
// The serial layer under the component prints one line on stderr for each new failure of a port
// call, saying why (platform/win32/report.h); a program that wants it quiet, or the lines
// elsewhere, calls win32::SetFailureSink.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/vcl/classes.h"
#include "platform/win32/serial.h"

class tcommthread;

// The bits of the device's flag word (DCB::Flags), by bit number.
enum rsflowelement : std::uint8_t {
  dfBinary,
  dfParity,
  dfOutxCtsFlow,
  dfOutxDsrFlow,
  dfDtrControl_b0,
  dfDtrControl_b1,
  dfDsrSensitivity,
  dfTXContinueOnXoff,
  dfOutX,
  dfInX,
  dfErrorChar,
  dfNull,
  dfRtsControl_b0,
  dfRtsControl_b1,
  dfAbortOnError,
};
inline constexpr int rsflowelementcount = dfAbortOnError + 1;

// A set of rsflowelement: bit n of Bits() is element n.
class rsflowset {
 public:
  constexpr rsflowset() = default;
  constexpr rsflowset(std::initializer_list<rsflowelement> elements) {
    for (rsflowelement e : elements) bits_ |= Bit(e);
  }
  // The set of the elements whose bits are set in `bits`; bits above the last element are dropped.
  static constexpr rsflowset FromBits(std::uint32_t bits) {
    rsflowset s;
    s.bits_ = static_cast<std::uint16_t>(bits & kAll);
    return s;
  }
  constexpr std::uint16_t Bits() const { return bits_; }
  constexpr bool Contains(rsflowelement e) const { return (bits_ & Bit(e)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr rsflowset& Include(rsflowelement e) {
    bits_ |= Bit(e);
    return *this;
  }
  constexpr rsflowset& Exclude(rsflowelement e) {
    bits_ &= static_cast<std::uint16_t>(~Bit(e));
    return *this;
  }
  friend constexpr bool operator==(rsflowset, rsflowset) = default;

 private:
  static constexpr std::uint16_t kAll = (1u << rsflowelementcount) - 1;
  static constexpr std::uint16_t Bit(rsflowelement e) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(e));
  }
  std::uint16_t bits_ = 0;
};

// A notify event that the owner's thread may assign, clear or test while the event thread calls
// it. Assign a handler (or nullptr) with `=`; a call runs the handler that was assigned when the
// call began, outside the lock, so a handler may reassign its own event.
class rsevent {
 public:
  rsevent() = default;
  rsevent(const rsevent&) = delete;
  rsevent& operator=(const rsevent&) = delete;

  rsevent& operator=(vcl::TNotifyEvent handler);
  explicit operator bool() const { return Get() != nullptr; }
  // The current handler, or nullptr when none is assigned.
  std::shared_ptr<const vcl::TNotifyEvent> Get() const;
  // Calls the current handler with `sender`, if one is assigned.
  void operator()(vcl::TObject* sender) const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const vcl::TNotifyEvent> handler_;
};

class Trs232c : public vcl::TComponent {
 public:
  // Sets every property to its default; the port starts closed. Calls OnCreate last, if assigned.
  explicit Trs232c(vcl::TComponent* AOwner);
  // Closes the port if it is open. Never throws: an exception from OnClose is dropped.
  ~Trs232c() override;

  // Opens the port named by `portname` and configures it from the properties, watching the events
  // whose handlers are assigned now; starts the event thread, then calls OnOpen. False when the
  // port is already open or any step fails; a failed Open leaves the port closed and released.
  bool Open();
  // Stops the event thread, calls OnClose, then releases the port. False when the port is not
  // open, when called from a handler on the event thread (nothing changes then), or when
  // releasing the device fails (the component is closed all the same; see SIGRTMIN+4 above).
  bool Close();
  // Raises (true) or drops (false) DTR or RTS. False when the port is not open or the device
  // refuses.
  bool SetDTR(bool on);
  bool SetRTS(bool on);

  bool Opened() const { return opened; }

  // Settings, read by Open. Strings are code page 932 (Shift-JIS) bytes.
  std::int32_t charbit;       // data bits: the low byte becomes DCB::ByteSize
  std::string stopbit;        // "1", "1.5" or "2"; anything else keeps the device's stop bits
  std::int32_t bps;           // baud rate
  std::string portname;       // device name: "COMn", "\\.\COMn" or a device path
  std::int32_t rxbuffsize;    // receive queue size, bytes
  std::int32_t txbuffsize;    // transmit queue size, bytes
  std::int32_t readinterval;  // read interval timeout, ms
  std::int32_t txtimeout;     // total write timeout constant, ms
  std::int32_t rxtimeout;     // total read timeout constant, ms
  std::string paritymode;     // parity by name (see rs232c.cpp); unknown names keep the device's
  std::int32_t flowflag;      // DCB::Flags, all 32 bits
  // Receive count at which OnPACKET fires; 0 never fires it. Read by the event thread at every
  // receive event, so it may be changed while the port is open.
  std::atomic<std::int32_t> packetsize;
  std::int32_t XonLim;   // written to the device only when non-zero, low 16 bits
  std::int32_t XoffLim;  // written to the device only when non-zero, low 16 bits
  char XonChar;          // each of the five characters is written only when non-zero
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;

  // Bits 0 to 14 of flowflag as a set. Writing it sets flowflag to exactly those bits.
  rsflowset flow() const { return rsflowset::FromBits(static_cast<std::uint32_t>(flowflag)); }
  void set_flow(rsflowset value) { flowflag = value.Bits(); }

  // Communication events, fired on the event thread with the tcommthread object as sender. Which
  // events are watched is fixed at Open by the handlers assigned then; handlers themselves are
  // looked up at every event.
  rsevent OnBREAK;
  rsevent OnCTS;
  rsevent OnDSR;
  rsevent OnERR;
  rsevent OnRING;
  rsevent OnRLSD;
  rsevent OnRXCHAR;
  rsevent OnRXFLAG;
  rsevent OnTXEMPTY;
  // Fired with the component as sender: by the constructor (which finds it unassigned unless a
  // derived class assigned it first), by Open after a successful open, and by Close after the
  // event thread has stopped, on the caller's thread.
  rsevent OnCreate;
  rsevent OnOpen;
  rsevent OnClose;
  // Fired on the event thread before OnRXCHAR when packetsize is not 0 and at most the number of
  // bytes waiting in the receive queue.
  rsevent OnPACKET;

  const vcl::TClassInfo& ClassInfo() const override;
  static const vcl::TClassInfo& StaticClassInfo();

 private:
  // Abandons pending transfers and releases the device after a failed step of Open.
  bool AbandonOpen();

  HANDLE hcomm = INVALID_HANDLE_VALUE;
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  DWORD eventmask = 0;
  tcommthread* commthread = nullptr;
  // Atomic because handlers on the event thread may test it (through SetDTR, Close...) while
  // Open, which resumes the thread before it marks the port open, is still running.
  std::atomic<bool> opened{false};
};
