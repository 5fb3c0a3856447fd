/*
 * Sets up what a run needs: a scratch folder, a check that the sandbox works, and the wait for the
 * program's window. TempFolder creates its folder on construction and deletes it on destruction
 * unless Keep was called. WaitForWindow watches the X server and the process together.
 */
#include "testing/e2e/session.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/e2e/wait.h"

namespace gurivo::e2e {

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/gurivo-e2e.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder from " + pattern);
  path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!keep_) std::filesystem::remove_all(path_, ignored);
}

void TempFolder::CopyIn(const std::string& file) {
  const std::filesystem::path source(file);
  std::filesystem::copy_file(source, std::filesystem::path(path_) / source.filename(),
                             std::filesystem::copy_options::overwrite_existing);
}

void TempFolder::Write(const std::string& name, const std::string& contents) {
  std::ofstream(path_ + "/" + name, std::ios::binary) << contents;
}

std::string EndToEndUnavailableReason() {
  return SandboxUnavailableReason();
}

std::optional<WindowId> WaitForWindow(XClient& x, Program& program,
                                      std::chrono::milliseconds timeout) {
  std::optional<WindowId> window;
  // The lambda stores the window as it tests for it. It also stops once the program has ended, so
  // a crash gives an empty result without waiting out `timeout`.
  WaitUntil([&] { return (window = x.WindowOfProcess(program.pid())) || !program.running(); },
            timeout, 2ms);
  return window;
}

std::string ProgramFolder(const std::string& program) {
  return std::filesystem::path(program).parent_path().string();
}

}  // namespace gurivo::e2e
