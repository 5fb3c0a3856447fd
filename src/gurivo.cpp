// gurivo: a serial port as a four-command remote control.
#include "platform/vcl/application.h"
#include "src/Unit1.h"

int main() {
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
