// The Telnet parser and option negotiation of network serial ports, on byte strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/telnet.h"

namespace {

namespace tn = win32::detail::telnet;
using namespace std::string_literals;

// Items as text: "data:ab", "opt:253/44", "sb:44/6b 10", "sb:...+" (truncated).
std::vector<std::string> Parse(const std::string& bytes, std::size_t piece = 0) {
  // One parser takes all the pieces, so a command cut between two of them has to be put together
  // again.
  tn::Parser parser;
  std::vector<std::string> out;
  auto add = [&](const tn::Item& item) {
    char buf[8];
    switch (item.kind) {
      case tn::Item::Data: {
        std::string text(item.data.begin(), item.data.end());
        // Joins neighbouring data items, because the parser may hand over the same text in one run
        // or byte by byte. One expected list then fits every piece size.
        if (!out.empty() && out.back().starts_with("data:"))
          out.back() += text;
        else
          out.push_back("data:" + text);
        break;
      }
      case tn::Item::Option:
        out.push_back("opt:" + std::to_string(item.verb) + "/" + std::to_string(item.option));
        break;
      case tn::Item::Subnegotiation: {
        std::string s = "sb:" + std::to_string(item.option) + "/";
        for (std::size_t i = 0; i < item.size; ++i) {
          // At most a space, two digits and the closing zero, so four of the eight bytes are used.
          std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", item.payload[i]);
          s += buf;
        }
        if (item.truncated) s += "+";
        out.push_back(s);
        break;
      }
    }
  };
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // A piece of 0 means all bytes in one call. With an empty string the step stays 0, but then the
  // loop below doesn't run.
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    parser.Feed(std::span<const std::uint8_t>(p + at, std::min(piece, bytes.size() - at)), add);
  return out;
}

// The literals carry the s suffix to keep their zero bytes. They are split where a hex escape is
// followed by a letter such as b, which would otherwise be read as part of the escape.
TEST(TelnetParser, Table) {
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> items;
  } cases[] = {
      {"data", "abc", {"data:abc"}},
      {"doubled IAC is data",
       "a\xff\xff"s
       "b",
       {"data:a\xff"s
        "b"}},
      {"options", "\xff\xfd\x2c\xff\xfb\x00"s, {"opt:253/44", "opt:251/0"}},
      {"notification", "\xff\xfa\x2c\x6b\x44\xff\xf0x"s, {"sb:44/6b 44", "data:x"}},
      {"doubled IAC inside", "\xff\xfa\x2c\x65\x00\x00\xff\xff\xff\xf0"s, {"sb:44/65 00 00 ff"}},
      {"other commands dropped",
       "a\xff\xf1"s
       "b\xff\xf9\xff\xf0"s
       "c",
       {"data:abc"}},
      {"broken subnegotiation is dropped, its command read",
       "\xff\xfa\x2c\x6b\xff\xfd\x01z"s,
       {"opt:253/1", "data:z"}},
      {"oversized subnegotiation truncated",
       "\xff\xfa\x2c"s + std::string(100, 's') + "\xff\xf0"s,
       {"sb:44/" +
        [] {
          std::string s;
          // The letter s is 0x73. Of the 100 bytes sent, the first 64 are kept and the plus sign
          // marks the cut.
          for (int i = 0; i < 64; ++i) s += i ? " 73" : "73";
          return s;
        }() +
        "+"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Parse(c.bytes), c.items);
    // Spreads each command over several calls, which tests the state the parser keeps between
    // them.
    EXPECT_EQ(Parse(c.bytes, 1), c.items) << "fed one byte at a time";
  }
}

TEST(TelnetNegotiation, OffersAcceptsAndRefusesOnceWithoutLoops) {
  // Three commands in a row: WILL BINARY, DO BINARY and WILL COM-PORT-OPTION (0x2c is 44).
  EXPECT_EQ(tn::Negotiation::Start(), "\xff\xfb\x00\xff\xfd\x00\xff\xfb\x2c"s);
  // A fresh object already counts these offers as made, so the peer's agreement to them needs no
  // reply.
  tn::Negotiation n;
  // The steps share one object and their order matters, as each answer depends on what was settled
  // before. A reply is sent when a state changes or on a first refusal; answering a repeat could
  // make two peers reply to each other forever.
  const struct {
    std::uint8_t verb, option;
    std::string answer;
  } steps[] = {
      {tn::kDo, tn::kComPort, ""},      // the answer to our WILL
      {tn::kDo, tn::kComPort, ""},      // already so
      {tn::kWill, tn::kBinary, ""},     // the answer to our DO
      {tn::kDo, tn::kBinary, ""},       //
      {tn::kWill, 1, "\xff\xfe\x01"s},  // ECHO: DONT, once
      {tn::kWill, 1, ""},
      {tn::kDont, 1, ""},
      {tn::kWill, tn::kSuppressGoAhead, "\xff\xfd\x03"s},
      {tn::kDo, 24, "\xff\xfc\x18"s},  // TERMINAL-TYPE: WONT, once
      {tn::kDo, 24, ""},
      {tn::kDont, tn::kBinary, "\xff\xfc\x00"s},
      {tn::kDo, tn::kBinary, "\xff\xfb\x00"s},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.verb) + "/" + std::to_string(s.option));
    EXPECT_EQ(n.Answer(s.verb, s.option), s.answer);
  }
  EXPECT_TRUE(n.ComPortAccepted());
  EXPECT_FALSE(n.ComPortRefused());
  // Taking back an option that was agreed on must be confirmed with WONT, unlike the refusal of a
  // mere offer further down.
  EXPECT_EQ(n.Answer(tn::kDont, tn::kComPort), "\xff\xfc\x2c"s);
  EXPECT_FALSE(n.ComPortAccepted());
  EXPECT_TRUE(n.ComPortRefused());

  tn::Negotiation refused;
  EXPECT_EQ(refused.Answer(tn::kDont, tn::kComPort), "") << "the refusal of our own offer";
  EXPECT_TRUE(refused.ComPortRefused());
}

TEST(TelnetRequests, EncodeWithIacDoubled) {
  EXPECT_EQ(tn::SetBaudrate(9600), "\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0"s);
  // The rate is sent as 00 00 ff 00, and its ff is doubled so that the receiver doesn't take it
  // for the start of a command.
  EXPECT_EQ(tn::SetBaudrate(0xff00), "\xff\xfa\x2c\x01\x00\x00\xff\xff\x00\xff\xf0"s);
  EXPECT_EQ(tn::SetByte(tn::kSetControl, tn::kDtrOn), "\xff\xfa\x2c\x05\x08\xff\xf0"s);
  tn::Item item;
  item.kind = tn::Item::Subnegotiation;
  item.option = tn::kComPort;
  // The first byte is the reply's code and the other four are the value, high byte first:
  // 0x0001c200 is 115200.
  item.payload = {101, 0, 1, 0xc2, 0};
  item.size = 5;
  std::uint32_t v = 0;
  ASSERT_TRUE(tn::AnswerValue(item, &v));
  EXPECT_EQ(v, 115200u);
  // A code with no value after it, and below a value of five bytes, are both refused.
  item.size = 1;
  EXPECT_FALSE(tn::AnswerValue(item, &v));
  item.size = 6;
  EXPECT_FALSE(tn::AnswerValue(item, &v));
}

}  // namespace
