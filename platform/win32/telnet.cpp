/*
 * Turns a server's Telnet byte stream into items and builds the bytes the client sends back.
 * Parser keeps its state and a half-filled item between calls, so a command split across reads
 * resumes where it stopped. Negotiation tracks, for each side of the link, which options are on
 * and which requests are unanswered; its replies are returned as strings for the caller to send.
 */
#include "platform/win32/telnet.h"

namespace win32::detail::telnet {

bool Parser::Step(std::uint8_t b) {
  switch (state_) {
    case State::Data:  // b is IAC: a data run never reaches here with another byte
      state_ = State::Iac;
      return false;
    case State::Iac:
      return AfterIac(b);
    case State::Verb:
      state_ = State::Data;
      item_.kind = Item::Option;
      item_.data = {};
      item_.verb = verb_;
      item_.option = b;
      item_.size = 0;
      item_.truncated = false;
      return true;
    // item_ is reused, so size and truncated are reset here; old payload bytes stay, but lie
    // beyond size.
    case State::SbOption:
      item_.kind = Item::Subnegotiation;
      item_.data = {};
      item_.option = b;
      item_.size = 0;
      item_.truncated = false;
      state_ = State::SbData;
      return false;
    case State::SbData:
      if (b == kIac) {
        state_ = State::SbIac;
        return false;
      }
      break;
    // A doubled 255 counts as one payload byte: the second one breaks out to the store below,
    // while SE completes the item.
    case State::SbIac:
      if (b == kSe) {
        state_ = State::Data;
        return true;
      }
      if (b != kIac) return AfterIac(b);  // a broken subnegotiation: dropped
      state_ = State::SbData;
      break;
  }
  // A byte of the subnegotiation.
  if (item_.size < kMaxPayload)
    item_.payload[item_.size++] = b;
  else
    item_.truncated = true;
  return false;
}

// Reads the byte after an IAC, in plain data or in a subnegotiation that turned out broken. In the
// second case b is never IAC, and the parser moves on to Verb, SbOption or Data.
bool Parser::AfterIac(std::uint8_t b) {
  if (b == kIac) {  // a data byte 255: a run of one
    // Static because item_.data still points at it after the return.
    static constexpr std::uint8_t kByte255 = kIac;
    state_ = State::Data;
    item_.kind = Item::Data;
    item_.data = std::span<const std::uint8_t>(&kByte255, 1);
    return true;
  }
  if (b >= kWill) {
    verb_ = b;
    state_ = State::Verb;
    return false;
  }
  if (b == kSb) {
    state_ = State::SbOption;
    return false;
  }
  state_ = State::Data;  // SE outside a subnegotiation, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA
  return false;
}

std::string Negotiation::Start() {
  return {static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(kBinary),
          static_cast<char>(kIac), static_cast<char>(kDo),   static_cast<char>(kBinary),
          static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(kComPort)};
}

namespace {

std::string Command3(std::uint8_t verb, std::uint8_t option) {
  return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

}  // namespace

std::string Negotiation::Answer(std::uint8_t verb, std::uint8_t option) {
  const bool about_us = verb == kDo || verb == kDont;
  const bool positive = verb == kDo || verb == kWill;
  Side* side = nullptr;
  if (about_us) {
    if (option == kBinary) side = &us_[kBinarySlot];
    if (option == kComPort) side = &us_[kComPortSlot];
  } else {
    if (option == kBinary) side = &him_[kBinarySlot];
    if (option == kSuppressGoAhead) side = &him_[kSgaSlot];
  }
  const std::uint8_t yes = about_us ? kWill : kDo;
  const std::uint8_t no = about_us ? kWont : kDont;
  if (side == nullptr) {  // an option the client does not do: refused, once
    if (!positive) return {};
    bool& told = about_us ? refused_us_[option] : refused_him_[option];
    if (told) return {};
    told = true;
    return Command3(no, option);
  }
  // Recorded before the early return below: a DONT that answers our opening WILL finds the option
  // already off and would leave no trace.
  if (about_us && option == kComPort && !positive) com_port_refused_ = true;
  // A first DO BINARY finds on false and asked true: the option goes on and nothing is sent. A
  // later DONT finds asked false and is answered WONT.
  const bool was_asked = side->asked;
  side->asked = false;
  if (side->on == positive) return {};  // already so: no answer
  side->on = positive;
  if (was_asked) return {};  // the answer to our own request
  return Command3(positive ? yes : no, option);
}

std::string ComPortRequest(std::uint8_t command, std::span<const std::uint8_t> value) {
  std::string out{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                  static_cast<char>(command)};
  for (std::uint8_t b : value) {
    out += static_cast<char>(b);
    if (b == kIac) out += static_cast<char>(kIac);
  }
  out += static_cast<char>(kIac);
  out += static_cast<char>(kSe);
  return out;
}

// The rate goes out high byte first: 9600 is 0x2580, sent as 0, 0, 37, 128.
std::string SetBaudrate(std::uint32_t rate) {
  const std::uint8_t value[4] = {
      static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
      static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
  return ComPortRequest(kSetBaudrate, value);
}

std::string SetByte(std::uint8_t command, std::uint8_t value) {
  return ComPortRequest(command, std::span<const std::uint8_t>(&value, 1));
}

bool AnswerValue(const Item& item, std::uint32_t* value) {
  // payload[0] is the command code, so 1 to 4 value bytes mean a size of 2 to 5: 101, 0, 0, 37,
  // 128 gives 9600. On false *value is untouched.
  if (item.size < 2 || item.size > 5 || item.truncated) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 1; i < item.size; ++i) v = (v << 8) | item.payload[i];
  *value = v;
  return true;
}

}  // namespace win32::detail::telnet
