// The application object: it opens the screen, owns the forms, and runs the message loop with its
// idle hook. SIGTERM, SIGINT and SIGHUP end the loop, whatever the display does; so does closing
// the main form. Losing the display, or the main form's window, ends it too, with exit code 1.
// While the idle handler keeps the loop going (Done false) the display must answer: silent for
// 2 s, the device is stopped (the stop hook) and no idle call is made until it answers; silent
// for 30 s, the loop ends with exit code 1. SIGTSTP stops the device before the process stops.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/vcl/classes.h"
#include "platform/vcl/forms.h"

namespace vcl {

using TIdleEvent = std::function<void(TObject* Sender, bool& Done)>;

// What stops the device the program drives (drops its lines): called when the display has not
// answered for 2 s while the idle handler keeps the loop going, and on SIGTSTP before the process
// stops. It runs in signal handlers, interrupting the loop's own thread wherever it is (in the
// middle of driving the device too): it must be async-signal-safe, and the device must take the
// idle handler's next command as usual afterwards. nullptr: nothing to stop.
using TStopHook = void (*)();
void SetStopHook(TStopHook hook);

// Shows an error to the user: by default a message box titled "gurivo" with `message` and an OK
// button, which blocks until dismissed or until a signal asks the program to end (stderr when no
// box can be shown). Tests replace it.
using TErrorBoxHandler = std::function<void(const std::string& message)>;
void SetErrorBoxHandler(TErrorBoxHandler handler);  // empty restores the default

class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;

  // Opens the screen and starts listening for the ending signals. With no display, prints one
  // line on stderr and exits 1.
  void Initialize();
  // Constructs a form owned by the application; the first becomes the main form. A form
  // description error prints one line on stderr and exits 1.
  template <class T>
  void CreateForm(T*& reference) {
    reference = nullptr;
    CreateFormChecked([&]() -> TForm* {
      reference = new T(this);
      return reference;
    });
  }
  // Shows the main form and runs the loop until the main form is closed, Terminate is called, an
  // ending signal arrives or the display is lost: wait for input, dispatch it, call OnIdle (with
  // Done preset to true), which draws and presents the frame. While the handler leaves Done false
  // the loop keeps calling it: once more at once, then waiting for input at most 1 ms (or as long
  // as IdleWaitAtMost asked) between calls; when it leaves Done true the loop sleeps until input
  // arrives.
  void Run();
  void Terminate();
  bool Terminated() const;
  // True once the loop is to end: Terminated, or an ending signal has arrived and the loop has not
  // seen it yet (a handler that is about to make a slow call may leave it to the ending instead).
  bool EndRequested() const;
  // Handles every pending event and returns (one turn of the loop without the idle call).
  void ProcessMessages();
  // Shows the message of the exception being handled through the error box handler. Call it only
  // inside a catch block.
  void HandleException(TObject* Sender);
  // 0, or 1 once the loop ended because the connection to the display was lost (or the display
  // stayed silent for 30 s while the idle handler kept the loop going), or because someone else
  // destroyed the main form's window.
  int ExitCode() const { return exit_code_; }

  TIdleEvent OnIdle;
  // For an idle handler that leaves Done false but knows it has nothing to do for a while (the
  // next frame is due in `milliseconds`): the loop then waits up to that long for input before the
  // next idle call, instead of at most 1 ms. Input still ends the wait at once. Applies to the
  // wait after the current idle call only; 0 or 1 keeps the 1 ms wait.
  void IdleWaitAtMost(std::uint32_t milliseconds) { idle_wait_ms_ = milliseconds; }
  // The main form while it exists.
  TForm* MainForm() const;
  // The absolute path of the running program, links resolved; empty if the system cannot say.
  static std::string ExeName();

 private:
  void CreateFormChecked(const std::function<TForm*()>& make);
  void DispatchEvents();
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
  int exit_code_ = 0;
  std::uint32_t idle_wait_ms_ = 0;
  bool idle_again_at_once_ = true;  // the next idle call without a hint follows at once
  bool busy_ = false;               // the idle handler left Done false at its last call
  bool silence_noted_ = false;      // the display's silence was seen and told
};

// The one application object of the process. It is never destroyed, so nothing talks to the
// display from static destruction; the program deletes its forms itself before it returns.
extern TApplication* Application;

}  // namespace vcl
