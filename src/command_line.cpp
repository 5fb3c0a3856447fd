/*
 * Turns the program's arguments into a single CommandLine and holds the texts that its caller
 * prints. ParseCommandLine walks the arguments once, from left to right, and the first help,
 * version, list or refusal ends the walk. An argument taken as a port is checked first as text and
 * then, if it is named like a network port, by the network port reader. Nothing here prints or
 * keeps state between calls: the result's action tells the caller what to do.
 */
#include "src/command_line.h"

#include <cstdio>

#include "platform/win32/network_name.h"

#ifndef GURIVO_VERSION
#error "GURIVO_VERSION must be defined by the build"
#endif

namespace gurivo {
namespace {

constexpr std::string_view kUsage = "usage: gurivo [--help | --version | --list-ports | PORT]";

// An argument as it may be echoed in an error line: printable ASCII as it stands, every other byte
// as \xNN, so nothing reaches the terminal that it would act on.
std::string Shown(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // Made unsigned first: where char is signed, byte 0xE3 would reach %02x as a negative int and
    // come out as \xff once cut to the buffer.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      // Room for a backslash, x, two digits and the terminating null: byte 0x1B gives \x1b.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// Why `name` cannot be a port's name, or empty when it can: it must be non-empty UTF-8 with no C0
// or C1 control character and no DEL.
std::string WhyNotAName(std::string_view name) {
  if (name.empty()) return "the port name is empty";
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    std::size_t length = 1;
    char32_t code = b;
    // 0xC0 and 0xC1 could begin only overlong forms, and bytes from 0xF5 up only codes past
    // U+10FFFF, so they fall through to the refusal below, as does a continuation byte with no
    // lead.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, code = b & 0x07;
    } else if (b >= 0x80) {
      return "the port name '" + Shown(name) + "' is not UTF-8 text";
    }
    // Must come before the loop, which reads name[i + k] unchecked: a name that ends in a lone
    // 0xE3 is refused here.
    if (i + length > name.size()) return "the port name '" + Shown(name) + "' is not UTF-8 text";
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(name[i + k]);
      if ((c & 0xC0) != 0x80) return "the port name '" + Shown(name) + "' is not UTF-8 text";
      // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
      code = (code << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return "the port name '" + Shown(name) + "' is not UTF-8 text";
    }
    if (code == '\n' || code == '\r') {
      return "the port name '" + Shown(name) + "' holds a line break";
    }
    // Tests the decoded code, not the bytes, since a C1 control such as U+0085 arrives as C2 85.
    // Tab is refused too.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      return "the port name '" + Shown(name) + "' holds a control character";
    }
    i += length;
  }
  return {};
}

// Starts from a fresh CommandLine, so a port accepted earlier in the walk is not carried into the
// refusal.
CommandLine Refuse(const std::string& reason) {
  CommandLine c;
  c.action = CommandLine::Action::Refused;
  c.message = "gurivo: " + reason + "; " + std::string(kUsage);
  return c;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine result;
  bool have_port = false;
  bool options_ended = false;
  for (const std::string_view arg : args) {
    // A lone "-" is too short to be an option and is taken as a port name, as is a second "--".
    if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_ended = true;
      } else if (arg == "--help" || arg == "-h") {
        // Returns without looking at later arguments: "--help A B" shows the help, while "A B
        // --help" is refused at B.
        result.action = CommandLine::Action::Help;
        return result;
      } else if (arg == "--version") {
        result.action = CommandLine::Action::Version;
        return result;
      } else if (arg == "--list-ports") {
        result.action = CommandLine::Action::ListPorts;
        return result;
      } else {
        return Refuse("unknown option '" + Shown(arg) + "'");
      }
      continue;
    }
    if (have_port) {
      return Refuse("one port only, but '" + Shown(result.port) + "' and '" + Shown(arg) +
                    "' were named");
    }
    if (std::string why = WhyNotAName(arg); !why.empty()) return Refuse(why);
    if (win32::IsNetworkPortName(arg)) {
      win32::NetworkPortName parts;
      if (std::string why = win32::ReadNetworkPortName(arg, &parts); !why.empty()) {
        return Refuse("the network port name '" + Shown(arg) + "' " + why + " (" +
                      std::string(win32::kNetworkPortForm) + ")");
      }
    }
    // Reached only after every check has passed, so the port is never a rejected name.
    result.port = arg;
    have_port = true;
  }
  return result;
}

std::string_view UsageLine() {
  return kUsage;
}

std::string HelpText() {
  return std::string(kUsage) +
         "\n"
         "\n"
         "Shows a control panel that drives a device wired to a serial port's DTR and RTS\n"
         "lines: click OPEN, then steer with the arrow keys or by resting the pointer on\n"
         "an arrow.\n"
         "\n"
         "  PORT          the serial port to drive; COM1 when none is named. COMn is\n"
         "                /dev/COMn where that link exists (a udev rule can make it\n"
         "                for an adapter: --list-ports prints one), else /dev/ttyS(n-1);\n"
         "                rfc2217://HOST:PORT is a port served over the network (by\n"
         "                ser2net); any other name is a device path, such as\n"
         "                /dev/ttyUSB0 or a stable name under /dev/serial/by-id/.\n"
         "  --list-ports  list this machine's serial ports and exit; opens none of them\n"
         "  --help        show this help and exit\n"
         "  --version     show the version and exit\n"
         "\n"
         "The panel pictures back.bmp and backpart.bmp are read from the current folder\n"
         "when either is there, else from the folder they were installed in.\n"
         "Exit status: 0 when the window was closed or the program was ended by SIGTERM,\n"
         "SIGINT or SIGHUP, 1 when the display was lost or the program could not start,\n"
         "2 for a usage error.\n";
}

std::string VersionText() {
  // The literals are joined at compile time, so GURIVO_VERSION must expand to a quoted string.
  return "gurivo " GURIVO_VERSION "\n";
}

}  // namespace gurivo
