// The serial layer's account of why a call failed: one line for each new failure of a call on a
// port, naming the port, what could not be done and the system's reason, with a hint where one
// is known:
//
//   gurivo: cannot open /dev/ttyUSB0: Permission denied (is your user in the group 'dialout'?)
//   gurivo: cannot raise DTR on COM1 (/dev/ttyS0): the device was removed
//
// The line starts with the running program's name (program_invocation_short_name), so a program
// that uses the layer through Trs232c speaks under its own name. A failure is new until it has
// been reported for that port: the same call failing the same way again (a frame loop retrying a
// line call, a second click on OPEN) prints nothing more until that call has succeeded once; a
// removed device is reported once for its handle, whichever calls then fail. A wait ended by
// CloseHandle and a call on an invalid handle are not reported.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/device.h"

namespace win32 {

// Where the lines go. The default writes each, with a newline, to stderr in one write(). nullptr
// keeps the layer quiet; a program may pass its own function instead. It is called on the
// failing call's thread, after the layer has let go of the port, with the line without newline.
using FailureSink = void (*)(const char* line);
void SetFailureSink(FailureSink sink);
// The default sink: `line` and a newline to stderr.
void DefaultFailureSink(const char* line);

}  // namespace win32

namespace win32::detail {

// `op` with `arg` (EscapeCommFunction's code) in words: "open", "raise DTR on", "configure"...
std::string_view ActionOf(Op op, DWORD arg);

// How the port is named in a line: the name the program gave, with the device path after it in
// parentheses when the two differ ("COM1 (/dev/ttyS0)"), each with its control characters written
// out (text::Printable; backslashes stay as they are).
std::string PortLabel(std::string_view name, std::string_view path);

// "<program>: cannot <action> <port>: <reason>", the program's name (that of the link it was
// started through, say) printable as PortLabel's names are, `port` as given, and any control
// character in `reason` (a name it holds) written out too.
std::string FailureLine(std::string_view action, std::string_view port, std::string_view reason);

// Passes `line` to the sink.
void Report(const std::string& line);

// The failures already reported for one port, or for the opens of one name.
class ReportedFailures {
 public:
  // True the first time `action` fails for `reason` since it last succeeded. A removed device
  // (`removed`, or the reason kRemovedReason) is one failure, whatever the action.
  bool IsNew(std::string_view action, std::string_view reason, bool removed = false);
  void Succeeded(std::string_view action);

 private:
  std::vector<std::pair<std::string, std::string>> seen_;  // action (empty: any), reason
};

}  // namespace win32::detail
