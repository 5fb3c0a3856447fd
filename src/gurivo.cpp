// gurivo: a serial port as a four-command remote control.
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/vcl/application.h"
#include "platform/win32/line_drop.h"
#include "platform/win32/port_list.h"
#include "src/Unit1.h"
#include "src/command_line.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const gurivo::CommandLine command = gurivo::ParseCommandLine(args);
  switch (command.action) {
    case gurivo::CommandLine::Action::Help:
      std::fputs(gurivo::HelpText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case gurivo::CommandLine::Action::Version:
      std::fputs(gurivo::VersionText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case gurivo::CommandLine::Action::ListPorts:
      std::fputs(win32::PortListText(win32::ListSerialPorts()).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case gurivo::CommandLine::Action::Refused:
      std::fprintf(stderr, "%s\n", command.message.c_str());
      return 2;
    case gurivo::CommandLine::Action::Run:
      break;
  }
  // The port named here replaces the form's own when the window is created.
  Unit1::StartPort = command.port;

  // A silent display or Ctrl-Z drops DTR and RTS on the open port at once.
  vcl::SetStopHook(win32::DropAllLines);
  vcl::Application->Initialize();
  vcl::Application->CreateForm(Form1);
  vcl::Application->Run();
  // Destroying the window destroys the serial component, which closes an open port and stops its
  // event thread before the process ends.
  delete Form1;
  Form1 = nullptr;
  // Non-zero when the loop ended because the X server went away.
  return vcl::Application->ExitCode();
}
