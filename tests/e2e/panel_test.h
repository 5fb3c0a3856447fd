// The fixture of the end-to-end tests: one private X server per test, the built gurivo started
// through the sandbox in a scratch folder, and checks on what its window shows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "testing/e2e/modem_log.h"
#include "testing/e2e/panel.h"
#include "testing/e2e/program.h"
#include "testing/e2e/session.h"
#include "testing/e2e/wait.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"
#include "testing/pty.h"

namespace gurivo::e2e {

// Lays out a copy of the built program as an installation does, PREFIX/bin/gurivo, with the two
// pictures in PREFIX/share/gurivo when `pictures`; returns the program's path.
std::string InstallCopy(const std::string& prefix, bool pictures);

// How the error lamp behaved while it was watched.
struct Blinking {
  int lit_phases = 0;  // separate runs of frames with the lamp lit
  std::int64_t first_lit_ns = 0, last_lit_ns = 0;
  int other_frames = 0;  // captures that were neither the lit nor the unlit frame
  std::string other;     // how the first of those differed from the unlit frame
  bool ended = false;    // the lamp stayed dark for the quiet time after blinking
  double span_s() const { return double(last_lit_ns - first_lit_ns) / 1e9; }
};

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Arguments for this test's Xvfb beyond the usual ones.
  virtual std::vector<std::string> ServerArgs() const { return {}; }
  // The whole description of this test's server; by default 1024 x 768 x 24 with ServerArgs().
  virtual XServerOptions ServerOptions() const {
    XServerOptions options;
    options.args = ServerArgs();
    return options;
  }
  // The DISPLAY gurivo gets: the test's server, reached through its local socket.
  virtual std::string ProgramDisplay() const { return server_->display_name(); }
  // A program, with its arguments, that Start runs instead, giving it gurivo's path as its last
  // argument to exec; empty: gurivo itself.
  virtual std::vector<std::string> Wrapper() const { return {}; }

  // Puts back.bmp and backpart.bmp (the ones built beside the program) in the run folder.
  void CopyPictures();
  // Starts gurivo in the run folder and waits for its window. `pty` is bound at /dev/ttyS0, or
  // at `pty_at` (an empty file) when given; `modem_lines` preloads the modem-line library for it;
  // `args` are the program's arguments.
  void Start(const std::string& pty = "", bool modem_lines = false,
             const std::vector<std::string>& args = {}, const std::string& pty_at = "");

  // Once the error box (titled "gurivo") has gone, finds the main window and checks that it shows
  // the empty panel. The box may belong to the program's own process, so not before.
  void ExpectEmptyWindowAfterTheBox();

  // Waits until a capture of the window equals `expected`.
  ::testing::AssertionResult Shows(const Image& expected);
  // Waits until the window shows `expected` and the last line call left DTR and RTS so.
  ::testing::AssertionResult Drives(const Image& expected, bool dtr, bool rts);

  // Watches the error lamp over `unlit`: until it has blinked and then stayed dark for `quiet`,
  // or for `watch` at most.
  Blinking WatchErrorLamp(const Image& unlit, std::chrono::milliseconds watch,
                          std::chrono::milliseconds quiet = 1500ms);

  void MoveTo(panel::Point p) { x_->MovePointer(window_, p.x, p.y); }
  void ClickAt(panel::Point p) {
    MoveTo(p);
    x_->Click();
  }
  // Ends the program with SIGTERM and returns how it ended.
  std::optional<ExitStatus> Terminate();
  // The process running gurivo itself, below whatever the sandbox wraps it in.
  pid_t ProgramPid();

  std::vector<LineCall> Lines() { return ReadModemLog(modem_log()); }
  std::string modem_log() const { return folder_ / "modem-lines.log"; }

  TempFolder folder_;
  std::vector<std::string> env_;  // further NAME=value entries of the program's environment
  std::unique_ptr<XServer> server_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<PanelPictures> pictures_;
  std::unique_ptr<Program> program_;
  WindowId window_ = 0;
};

// The panel on a pty bound at /dev/ttyS0 as COM1.
class PortTest : public PanelTest {
 protected:
  // Starts gurivo on the pty and opens the port with the open button.
  void StartAndOpen(bool modem_lines = true);

  test::Pty pty_;
};

}  // namespace gurivo::e2e
