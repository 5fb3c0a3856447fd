// gurivo: a serial port as a four-command remote control.
#include "platform/vcl/forms.h"
#include "src/Unit1.h"

int main() {
  vcl::Application->Initialize();
  vcl::Application->CreateForm(Form1);
  vcl::Application->Run();
  // Destroying the window destroys the serial component, which closes an open port and stops its
  // event thread before the process ends.
  delete Form1;
  Form1 = nullptr;
  return 0;
}
