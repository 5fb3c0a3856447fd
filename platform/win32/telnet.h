// The Telnet protocol as a network serial port speaks it (RFC 854, 855, 856 and the COM-PORT-OPTION
// of RFC 2217): a parser of what the server sends, the option negotiation, and the requests the
// client sends. Pure and bounded: the parser holds at most one subnegotiation of kMaxPayload bytes
// (the rest of a longer one is dropped and the item marked truncated), and the negotiation answers
// each refused option at most once, so nothing a server sends can make either grow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace win32::detail::telnet {

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                              kSb = 250, kSe = 240;
inline constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;

// COM-PORT-OPTION commands, as the client sends them; the server's answer or notification carries
// the code plus kServerCode.
enum Command : std::uint8_t {
  kSignature = 0,
  kSetBaudrate = 1,
  kSetDatasize = 2,
  kSetParity = 3,
  kSetStopsize = 4,
  kSetControl = 5,
  kNotifyLinestate = 6,
  kNotifyModemstate = 7,
  kFlowcontrolSuspend = 8,
  kFlowcontrolResume = 9,
  kSetLinestateMask = 10,
  kSetModemstateMask = 11,
  kPurgeData = 12,
};
inline constexpr std::uint8_t kServerCode = 100;

// SET-CONTROL values.
enum Control : std::uint8_t {
  kNoFlowControl = 1,
  kXonXoffFlowControl = 2,
  kHardwareFlowControl = 3,
  kBreakOn = 5,
  kBreakOff = 6,
  kRequestDtr = 7,
  kDtrOn = 8,
  kDtrOff = 9,
  kRtsOn = 11,
  kRtsOff = 12,
  kInboundNoFlowControl = 14,
  kInboundXonXoffFlowControl = 15,
  kInboundHardwareFlowControl = 16,
};

// NOTIFY-MODEMSTATE bits.
inline constexpr std::uint8_t kDeltaCts = 0x01, kDeltaDsr = 0x02, kTrailingEdgeRing = 0x04,
                              kDeltaRlsd = 0x08, kCts = 0x10, kDsr = 0x20, kRing = 0x40,
                              kRlsd = 0x80;
// NOTIFY-LINESTATE bits.
inline constexpr std::uint8_t kOverrunError = 0x02, kParityError = 0x04, kFramingError = 0x08,
                              kBreakDetect = 0x10;

inline constexpr std::size_t kMaxPayload = 64;

// One thing the server sent.
struct Item {
  enum Kind : std::uint8_t { Data, Option, Subnegotiation } kind = Data;
  std::span<const std::uint8_t> data;  // Data: the bytes, valid only during the callback
  std::uint8_t verb = 0;               // Option: kDo, kDont, kWill or kWont
  std::uint8_t option = 0;             // Option and Subnegotiation: the option
  // Subnegotiation: its bytes after the option, IAC doubling undone (at most kMaxPayload).
  std::array<std::uint8_t, kMaxPayload> payload{};
  std::size_t size = 0;
  bool truncated = false;  // the subnegotiation was longer than kMaxPayload
};

// The server's byte stream, split into items. Feed it in pieces of any size.
class Parser {
 public:
  // Calls `out(const Item&)` for each item completed in `bytes`: data runs, option commands and
  // subnegotiations. Other Telnet commands (NOP, GA, AYT...) are read and dropped; an IAC inside a
  // subnegotiation followed by anything but IAC or SE ends it unreported, and the command is read
  // as after IAC.
  template <typename Out>
  void Feed(std::span<const std::uint8_t> bytes, Out&& out) {
    std::size_t run = 0;  // where the data run being read started
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (state_ == State::Data && bytes[i] != kIac) continue;
      if (i > run && state_ == State::Data) out(static_cast<const Item&>(Run(bytes, run, i)));
      if (Step(bytes[i])) out(static_cast<const Item&>(item_));
      run = i + 1;
    }
    if (bytes.size() > run && state_ == State::Data)
      out(static_cast<const Item&>(Run(bytes, run, bytes.size())));
  }

 private:
  enum class State : std::uint8_t { Data, Iac, Verb, SbOption, SbData, SbIac };
  // One byte outside a data run; true when item_ holds a completed item.
  bool Step(std::uint8_t b);
  bool AfterIac(std::uint8_t b);
  Item& Run(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
    item_.kind = Item::Data;
    item_.data = bytes.subspan(from, to - from);
    return item_;
  }

  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  Item item_;
};

// The option negotiation of the client (RFC 854's rules: a request is answered only when it
// changes the state, so no loop can start). The client offers BINARY and COM-PORT-OPTION, asks for
// the server's BINARY, accepts the server's SUPPRESS-GO-AHEAD, and refuses everything else, once
// per option.
class Negotiation {
 public:
  // What the client sends first: WILL BINARY, DO BINARY, WILL COM-PORT-OPTION.
  static std::string Start();
  // The answer (possibly empty) to an option command of the server.
  std::string Answer(std::uint8_t verb, std::uint8_t option);
  // The server said DO COM-PORT-OPTION, and has not withdrawn it.
  bool ComPortAccepted() const { return us_[kComPortSlot].on; }
  // The server said DONT COM-PORT-OPTION.
  bool ComPortRefused() const { return com_port_refused_; }

 private:
  struct Side {
    bool on = false;
    bool asked = false;  // we asked for it and have no answer yet
  };
  static constexpr int kBinarySlot = 0, kComPortSlot = 1, kSgaSlot = 1;
  Side us_[2] = {{false, true}, {false, true}};    // BINARY, COM-PORT-OPTION (asked at start)
  Side him_[2] = {{false, true}, {false, false}};  // BINARY (asked at start), SUPPRESS-GO-AHEAD
  std::array<bool, 256> refused_us_{};             // WONT already sent for this option
  std::array<bool, 256> refused_him_{};            // DONT already sent for this option
  bool com_port_refused_ = false;
};

// IAC SB COM-PORT-OPTION <command> <value, IAC doubled> IAC SE.
std::string ComPortRequest(std::uint8_t command, std::span<const std::uint8_t> value);
std::string SetBaudrate(std::uint32_t rate);  // 0 asks for the rate in use
std::string SetByte(std::uint8_t command, std::uint8_t value);

// The value of a server's COM-PORT-OPTION answer: a big-endian number of 1 to 4 bytes after the
// command byte; false when the payload is empty or longer.
bool AnswerValue(const Item& item, std::uint32_t* value);

}  // namespace win32::detail::telnet
