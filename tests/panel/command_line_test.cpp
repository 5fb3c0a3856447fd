// The command line: a port named or not, --help and --version, and what is refused.
#include "src/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using gurivo::CommandLine;

CommandLine Parse(std::vector<std::string_view> args) {
  return gurivo::ParseCommandLine(args);
}

TEST(CommandLineTest, NamesThePortOrLeavesTheFormsOwn) {
  struct Case {
    std::vector<std::string_view> args;
    std::string port;
  } cases[] = {
      {{}, ""},
      {{"/dev/ttyUSB0"}, "/dev/ttyUSB0"},
      {{"COM3"}, "COM3"},
      {{"\\\\.\\COM12"}, "\\\\.\\COM12"},
      {{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
      {{"rfc2217://localhost:7000"}, "rfc2217://localhost:7000"},
      {{"rfc2217://[fd00::17]:7000"}, "rfc2217://[fd00::17]:7000"},
      {{"rfc2217:/bench-pc:7000"}, "rfc2217:/bench-pc:7000"},  // a (relative) device path
      {{"/dev/a b"}, "/dev/a b"},
      {{"/dev/Überport"}, "/dev/Überport"},
      {{"-"}, "-"},              // one dash is a name, as it is for most programs
      {{"--", "-odd"}, "-odd"},  // after "--" a leading dash is part of the name
      {{"--", "--help"}, "--help"},
  };
  for (const Case& c : cases) {
    const CommandLine got = Parse(c.args);
    EXPECT_EQ(got.action, CommandLine::Action::Run) << got.message;
    EXPECT_EQ(got.port, c.port);
  }
}

TEST(CommandLineTest, HelpAndVersionWinWhereverTheyStand) {
  EXPECT_EQ(Parse({"--help"}).action, CommandLine::Action::Help);
  EXPECT_EQ(Parse({"-h"}).action, CommandLine::Action::Help);
  EXPECT_EQ(Parse({"/dev/ttyUSB0", "--help"}).action, CommandLine::Action::Help);
  EXPECT_EQ(Parse({"--version"}).action, CommandLine::Action::Version);
  EXPECT_EQ(Parse({"--list-ports"}).action, CommandLine::Action::ListPorts);
  EXPECT_EQ(Parse({"COM3", "--list-ports"}).action, CommandLine::Action::ListPorts);
  EXPECT_NE(gurivo::HelpText().find(gurivo::UsageLine()), std::string::npos);
  EXPECT_EQ(gurivo::VersionText().rfind("gurivo ", 0), 0u);
}

// The help tells a user what the program accepts and does: every form of port name it opens,
// the current folder winning for the pictures when it holds either of them (as the program
// reads them), and lines that fit an 80-column terminal.
TEST(CommandLineTest, HelpSaysWhatTheProgramDoes) {
  const std::string help = gurivo::HelpText();
  for (const char* said : {"COMn", "/dev/ttyUSB0", "rfc2217://HOST:PORT",
                           "current folder\nwhen either is there", "SIGTERM"}) {
    EXPECT_NE(help.find(said), std::string::npos) << said << " not in:\n" << help;
  }
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(CommandLineTest, RefusesWithOneLineThatSaysWhy) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view why;
  } cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--port=/dev/ttyUSB0"}, "unknown option"},
      {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, "one port only, but '/dev/ttyUSB0' and '/dev/ttyUSB1'"},
      {{""}, "the port name is empty"},
      {{"/dev/tty\nUSB0"}, "'/dev/tty\\x0aUSB0' holds a line break"},
      {{"COM1\r"}, "holds a line break"},
      {{"/dev/\x1b[2Jx"}, "'/dev/\\x1b[2Jx' holds a control character"},
      {{"/dev/\x7f"}, "holds a control character"},
      {{"/dev/\xc2\x9b"
        "2J"},
       "holds a control character"},  // C1 CSI, in UTF-8
      {{"/dev/\xff"}, "'/dev/\\xff' is not UTF-8 text"},
      {{"/dev/\xc3"}, "is not UTF-8 text"},          // cut short
      {{"/dev/\xe0\x80\xaf"}, "is not UTF-8 text"},  // overlong '/'
      {{"/dev/\xed\xa0\x80"}, "is not UTF-8 text"},  // a surrogate
      {{"--bad\x1b"}, "unknown option '--bad\\x1b'"},
      // A network port's name that the serial layer would refuse to open, for the layer's reason.
      {{"rfc2217://bench-pc"}, "the network port name 'rfc2217://bench-pc' names no port"},
      {{"rfc2217://bench-pc:0"}, "has a port outside 1-65535"},
      {{"rfc2217://bench-pc:65536"}, "has a port outside 1-65535"},
      {{"rfc2217://:7000"}, "has an empty host"},
      {{"rfc2217://bench pc:7000"}, "has ' ' in its host"},
      {{"rfc2217://bench-pc:7000/"}, "goes on after its port"},
      {{"rfc2217://::1:7000"}, "has an IPv6 address outside brackets"},
      {{"rfc2217://bench-pc"}, "(rfc2217://HOST:PORT, HOST a name, an IPv4 address or [IPv6])"},
  };
  for (const Case& c : cases) {
    const CommandLine got = Parse(c.args);
    EXPECT_EQ(got.action, CommandLine::Action::Refused) << c.why;
    EXPECT_NE(got.message.find(c.why), std::string::npos) << got.message;
    EXPECT_EQ(got.message.rfind("gurivo: ", 0), 0u) << got.message;
    EXPECT_NE(got.message.find(gurivo::UsageLine()), std::string::npos) << got.message;
    for (const char ch : got.message) {
      EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) << got.message;
    }
  }
}

}  // namespace
