// The program's command line: `gurivo [PORT]`, `--help`, `--version`, `--list-ports`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gurivo {

struct CommandLine {
  enum class Action : std::uint8_t {
    Run,        // show the panel, for `port` (empty: the form's own, COM1)
    Help,       // print HelpText() on stdout, exit 0
    Version,    // print VersionText() on stdout, exit 0
    ListPorts,  // print the machine's serial ports (win32::PortListText) on stdout, exit 0
    Refused,    // print `message` (one line) on stderr, exit 2
  };
  Action action = Action::Run;
  std::string port;
  std::string message;
};

// Reads the arguments after the program's name. The port name is whatever the serial layer
// accepts ("COM3", a device path, a /dev/serial/by-id/ link...); it is not interpreted here, only
// refused when it is empty, is not UTF-8 or holds a control character, since it is shown in the
// window's caption, on the panel and in error lines, and when it is a network port's name
// ("rfc2217://...") that the serial layer would refuse to open (win32::ReadNetworkPortName). "--"
// ends the options, so a port whose name begins with '-' can still be named.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

// The one line printed on stderr after a usage error.
std::string_view UsageLine();
// What --help prints.
std::string HelpText();
// What --version prints.
std::string VersionText();

}  // namespace gurivo
