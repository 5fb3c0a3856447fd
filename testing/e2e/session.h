// The pieces every end-to-end run shares: a scratch folder to start the program in, its own X
// server, and finding the program's window once it shows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testing/e2e/program.h"
#include "testing/e2e/x_client.h"
#include "testing/e2e/x_server.h"

namespace gurivo::e2e {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it unless kept.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void CopyIn(const std::string& file);  // keeps the file's name
  void Write(const std::string& name, const std::string& contents);
  void Keep() { keep_ = true; }  // leave it for looking at after a failure

 private:
  std::string path_;
  bool keep_ = false;
};

// Why end-to-end runs cannot happen here, or empty: the sandbox is tried once.
std::string EndToEndUnavailableReason();

// Waits until the program has a viewable window of its own (by _NET_WM_PID).
std::optional<WindowId> WaitForWindow(XClient& x, Program& program,
                                      std::chrono::milliseconds timeout);

// The folder of the built program, where its two pictures are copied.
std::string ProgramFolder(const std::string& program);

}  // namespace gurivo::e2e
