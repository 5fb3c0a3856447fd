// The application object and its message loop: wait, dispatch, idle (which draws and presents).
#include "platform/vcl/application.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/text/printable.h"
#include "platform/vcl/screen.h"

namespace vcl {

namespace {

// SIGTERM, SIGINT and SIGHUP: the handler (on whichever thread took the signal) notes it and
// writes to a pipe that every wait of the loop and of the error box watches. The note is an atomic:
// the loop reads it on the main thread, and the signal may be taken on any other.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
int g_signal_pipe[2] = {-1, -1};

void OnEndingSignal(int) {
  g_signalled.store(true);
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  // Whatever the loop is blocked on at the display (a write the server does not read, a reply it
  // does not send) returns now.
  screen::Interrupt();
  errno = saved;
}

// Descriptors 0, 1 and 2 open (on /dev/null where they were closed), before anything opens a file
// or socket: a program started with them closed would otherwise give those numbers to the next
// files it opens, say its display connection, and a library's warning on stderr would land there.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The thread that runs the loop, and so drives the device.
std::atomic<pid_t> g_loop_thread{0};

// SIGTSTP (Ctrl-Z): the device is stopped before the process is. The loop's thread takes the
// signal itself, so that no frame of its own drives the device between the two; the process then
// stops as the default action would (or, in an orphaned process group, where the system
// discards that stop, goes on), and when continued its frames resume from where they were.
void OnStopSignal(int sig) {
  const int saved = errno;
  const pid_t loop = g_loop_thread;
  if (loop > 0 && ::gettid() != loop) {
    ::syscall(SYS_tgkill, ::getpid(), loop, sig);
    errno = saved;
    return;
  }
  screen::StopDevice();
  struct sigaction stop {
  }, mine{};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(sig, &stop, &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);  // stopped here until SIGCONT
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigaction(sig, &mine, nullptr);
  screen::Continued();
  errno = saved;
}

void ListenForEndingSignals() {
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_loop_thread = ::gettid();
  struct sigaction sa {};
  sa.sa_handler = OnEndingSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Job control's stop, unless whoever started the program told it to ignore that. The display's
  // deadline (SIGALRM) waits until the handler has told the screen that the process continued.
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaddset(&stop.sa_mask, SIGALRM);
    sigaction(SIGTSTP, &stop, nullptr);
  }
}

TErrorBoxHandler& ErrorBox() {
  static auto* handler = new TErrorBoxHandler;
  return *handler;
}

void DefaultErrorBox(const std::string& message) {
  screen::Screen* s = screen::Current();
  if (g_signalled || s == nullptr || !s->MessageBox("gurivo", message, g_signal_pipe[0])) {
    std::fprintf(stderr, "gurivo: %s\n", text::Printable(message, false).c_str());
  }
}

}  // namespace

void SetErrorBoxHandler(TErrorBoxHandler handler) {
  ErrorBox() = std::move(handler);
}

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

TApplication::~TApplication() {
  // The forms go first, the last created first.
  while (ComponentCount() > 0) {
    TComponent* c = Components(ComponentCount() - 1);
    if (auto* form = dynamic_cast<TForm*>(c); form != nullptr && form->OnDestroy) {
      try {
        form->OnDestroy(form);
      } catch (...) {  // NOLINT(bugprone-empty-catch): a failing handler does not stop the others
      }
    }
    delete c;
  }
}

void TApplication::Initialize() {
  OpenStandardDescriptors();
  ListenForEndingSignals();
  std::string error;
  if (!screen::Open(&error)) {
    std::fprintf(stderr, "gurivo: cannot open the display: %s\n",
                 text::Printable(error, false).c_str());
    // NOLINTNEXTLINE(concurrency-mt-unsafe): start-up, before any thread of the program exists
    std::exit(1);
  }
}

void TApplication::CreateFormChecked(const std::function<TForm*()>& make) {
  try {
    TForm* form = make();
    if (MainForm() == nullptr) {
      main_form_ = form;
      form->SetCloseHook([this] { Terminate(); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gurivo: %s\n", text::Printable(e.what(), false).c_str());
    // NOLINTNEXTLINE(concurrency-mt-unsafe): start-up, before any thread of the program exists
    std::exit(1);
  }
}

std::string TApplication::ExeName() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

TForm* TApplication::MainForm() const {
  for (int i = 0; i < ComponentCount(); ++i) {
    if (Components(i) == main_form_) return main_form_;
  }
  return nullptr;
}

void TApplication::Terminate() {
  terminated_ = true;
}
bool TApplication::Terminated() const {
  return terminated_;
}

bool TApplication::EndRequested() const {
  return terminated_ || g_signalled.load();
}

void TApplication::HandleException(TObject* /*Sender*/) {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  std::string message;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  if (ErrorBox()) {
    ErrorBox()(message);
  } else {
    DefaultErrorBox(message);
  }
}

void TApplication::DispatchEvents() {
  screen::Screen* s = screen::Current();
  if (s == nullptr) return;
  screen::Event e;
  while (!terminated_ && s->NextEvent(e)) {
    if (e.kind == screen::Event::Kind::Quit) {
      terminated_ = true;
      break;
    }
    TForm* form = TForm::OfWindow(e.window);
    if (e.kind == screen::Event::Kind::Destroyed && form != nullptr && form == MainForm()) {
      std::fprintf(stderr, "gurivo: the window was destroyed\n");
      exit_code_ = 1;
      terminated_ = true;
      break;
    }
    // Keys go to the main form when the window is not known (focus elsewhere in the app).
    if (form == nullptr &&
        (e.kind == screen::Event::Kind::KeyDown || e.kind == screen::Event::Kind::KeyUp)) {
      form = MainForm();
    }
    if (form == nullptr) continue;
    try {
      form->HandleEvent(e);
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::ProcessMessages() {
  if (screen::Screen* s = screen::Current()) s->Wait(0, -1);
  DispatchEvents();
}

void TApplication::Run() {
  TForm* main = MainForm();
  screen::Screen* s = screen::Current();
  if (main == nullptr || s == nullptr || g_signalled) return;
  try {
    main->Show();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gurivo: %s\n", text::Printable(e.what(), false).c_str());
    // NOLINTNEXTLINE(concurrency-mt-unsafe): start-up, before any thread of the program exists
    std::exit(1);
  }
  // What reading the forms and pictures used and freed goes back to the system: the loop keeps
  // only what it holds.
  malloc_trim(0);
  for (;;) {
    DispatchEvents();
    // An ending signal breaks the connection on purpose: that is no lost display.
    if (g_signalled) {
      terminated_ = true;
    } else if (s->Lost()) {
      std::fprintf(stderr, silence_noted_ ? "gurivo: the X server has not answered for 30 s\n"
                                          : "gurivo: lost the connection to the X server\n");
      exit_code_ = 1;
      terminated_ = true;
    }
    if (terminated_) break;

    // A handler that keeps the loop going is doing something over time (driving the port, say),
    // which must not go on without the display: the display must keep answering meanwhile. The
    // question goes out with a frame and its answer is read at the next frame's wake, so it costs
    // no wake-up of its own.
    s->ExpectAnswers(busy_);
    if (s->Silent()) {
      // The device was stopped from the timer's signal. Stopped again here: a frame that the
      // signal interrupted may have driven it since. No frame runs until the display answers;
      // input still counts meanwhile.
      if (!silence_noted_) {
        silence_noted_ = true;
        screen::StopDevice();
        std::fprintf(stderr,
                     "gurivo: the X server has not answered for 2 s: the device is stopped until "
                     "it does\n");
      }
      // Looked at again now and then, besides its answer waking the wait: an answer that came in
      // with something else already read leaves nothing on the socket to wake it.
      s->Wait(250, g_signal_pipe[0]);
      continue;
    }
    if (silence_noted_) {
      silence_noted_ = false;
      std::fprintf(stderr, "gurivo: the X server answers again\n");
    }
    // Not done and no hint: the handler is called again at once the first time (it often has
    // just finished a frame and now asks for its next wait), in the same turn, then after waits of
    // 1 ms. Nothing was waited for in between, so there is no input to dispatch; an ending, a
    // signal or the display's silence that came meanwhile is seen to first.
    bool done = true;
    bool next_turn_at_once = false;
    for (;;) {
      done = true;
      idle_wait_ms_ = 0;
      if (OnIdle) {
        try {
          OnIdle(this, done);
        } catch (...) {
          HandleException(this);
        }
      }
      const bool at_once = !done && idle_wait_ms_ <= 1 && idle_again_at_once_;
      idle_again_at_once_ = done || idle_wait_ms_ > 1;
      if (!at_once) break;
      if (terminated_ || g_signalled || s->Silent()) {
        next_turn_at_once = true;
        break;
      }
      // Asked after the frame, when it is to be asked: its answer is then read at the next
      // frame's wake, before that frame runs (a frame whose line calls hang for seconds is not
      // taken for a display that stopped answering).
      s->ExpectAnswers(true);
    }
    if (terminated_) break;
    if (done && busy_) s->ExpectAnswers(false);  // at rest: nothing is timed while it sleeps
    busy_ = !done;

    int wait_ms = -1;
    // A wait for the handler's next frame: what the display sends meanwhile (input, the answer to
    // its question) is read when the frame's wake comes, since only a frame acts on it.
    const bool for_frame = !done && idle_wait_ms_ > 1;
    if (!done) {
      wait_ms = idle_wait_ms_ > 1 ? static_cast<int>(std::min<std::uint32_t>(idle_wait_ms_, 60000))
                                  : (next_turn_at_once ? 0 : 1);
    }
    if (wait_ms != 0) s->Wait(wait_ms, g_signal_pipe[0], !for_frame);
  }
}

namespace {
// An exception out of a form's OnCreate is shown like any other the application handles.
TApplication* MakeApplication() {
  auto* app = new TApplication(nullptr);
  SetFormExceptionHook([app](TObject* sender) { app->HandleException(sender); });
  return app;
}
}  // namespace

TApplication* Application = MakeApplication();

void SetStopHook(TStopHook hook) {
  screen::SetStopHook(hook);
}

}  // namespace vcl
