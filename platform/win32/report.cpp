/*
 * Builds the text of a failure line, hands it to a replaceable sink and remembers which failures
 * were already told. ActionOf and PortLabel supply the words that FailureLine joins, and Report
 * passes the finished line on. FailureLine escapes the program name and the reason but not the
 * port, so the port should come from PortLabel. The sink is atomic, while ReportedFailures takes
 * no lock, so callers sharing one must serialize its calls.
 */
#include "platform/win32/report.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/text/printable.h"
#include "platform/win32/errors.h"

void win32::DefaultFailureSink(const char* line) {
  std::string text(line);
  text += '\n';
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

namespace {

std::atomic<win32::FailureSink> g_sink{win32::DefaultFailureSink};

}  // namespace

void win32::SetFailureSink(FailureSink sink) {
  g_sink.store(sink);
}

namespace win32::detail {

std::string_view ActionOf(Op op, DWORD arg) {
  switch (op) {
    case Op::CreateFile:
      return "open";
    case Op::SetupComm:
      return "set the queue sizes of";
    case Op::GetCommState:
      return "read the settings of";
    case Op::SetCommState:
      return "configure";
    case Op::GetCommTimeouts:
      return "read the timeouts of";
    case Op::SetCommTimeouts:
      return "set the timeouts of";
    case Op::SetCommMask:
      return "set the events watched on";
    case Op::WaitCommEvent:
      return "wait for events on";
    case Op::ClearCommError:
      return "read the status of";
    case Op::PurgeComm:
      return "purge";
    case Op::EscapeCommFunction:
      switch (arg) {
        case SETDTR:
          return "raise DTR on";
        case CLRDTR:
          return "drop DTR on";
        case SETRTS:
          return "raise RTS on";
        case CLRRTS:
          return "drop RTS on";
        case SETBREAK:
          return "start a break on";
        case CLRBREAK:
          return "end the break on";
        case SETXOFF:
          return "hold the output of";
        case SETXON:
          return "resume the output of";
        default:
          return "send an escape code to";
      }
    case Op::CloseHandle:
      return "close";
  }
  // Reached for an op that no case names; the nested switch returns on every path, so an escape
  // code never falls through to "close".
  return "use";
}

std::string PortLabel(std::string_view name, std::string_view path) {
  // Backslashes stay single, so that \\.\COM10 reads as it was given.
  std::string label = text::Printable(name, /*backslash_too=*/false);
  if (path != name) {
    label += " (";
    label += text::Printable(path, /*backslash_too=*/false);
    label += ')';
  }
  return label;
}

std::string FailureLine(std::string_view action, std::string_view port, std::string_view reason) {
  std::string line = text::Printable(program_invocation_short_name, /*backslash_too=*/false);
  line += ": cannot ";
  line += action;
  line += ' ';
  line += port;
  line += ": ";
  line += text::Printable(reason, /*backslash_too=*/false);  // a name a reason holds
  return line;
}

void Report(const std::string& line) {
  // Loaded once, so a sink set to nullptr in between cannot be called after the test passed.
  if (FailureSink sink = g_sink.load()) sink(line.c_str());
}

bool ReportedFailures::IsNew(std::string_view action, std::string_view reason, bool removed) {
  // A removal is stored under an empty action, so after "raise DTR on" fails with kRemovedReason,
  // "configure" failing with it is not new. The reason is still compared.
  const std::string_view key_action =
      removed || reason == kRemovedReason ? std::string_view() : action;
  const auto same = [&](const auto& seen) {
    return seen.first == key_action && seen.second == reason;
  };
  if (std::any_of(seen_.begin(), seen_.end(), same)) return false;
  // The pair holds strings, so the entry outlives the views passed in.
  seen_.emplace_back(key_action, reason);
  return true;
}

void ReportedFailures::Succeeded(std::string_view action) {
  // Forgets every reason stored for this action, so its next failure is new again; removals, kept
  // under the empty action, survive a named action's success.
  std::erase_if(seen_, [&](const auto& seen) { return seen.first == action; });
}

}  // namespace win32::detail
