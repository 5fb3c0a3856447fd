// Records the text that any client draws with core X text requests (PolyText8/16, ImageText8/16),
// through the RECORD extension. The error box draws its message this way, so a test can read
// what the box says without looking at glyphs.
#pragma once

#include <memory>
#include <string>
#include <vector>

// Xlib's own name for its display structure, declared here so that Xlib's headers stay out.
using Display = struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

namespace gurivo::e2e {

class DrawnText {
 public:
  // Starts recording on `display_name` and returns once the server records; returns null and sets
  // `why_not` if RECORD is missing.
  static std::unique_ptr<DrawnText> Start(const std::string& display_name, std::string* why_not);
  ~DrawnText();
  DrawnText(const DrawnText&) = delete;
  DrawnText& operator=(const DrawnText&) = delete;

  // Every string drawn since recording started, in order (8-bit text as it is; 16-bit text with
  // each character's low byte where its high byte is 0).
  std::vector<std::string> Strings();
  // All of them run together (a message box may draw its text a character at a time).
  std::string All();

  // Called for each recorded request: the request's bytes as the client sent them.
  void TakeRequest(const unsigned char* request, std::size_t size);
  // Called when the server says the recording has begun.
  void Started() { started_ = true; }

 private:
  DrawnText() = default;
  void Add(std::string text);

  Display* control_ = nullptr;
  Display* data_ = nullptr;
  unsigned long context_ = 0;
  std::vector<std::string> strings_;
  bool started_ = false;
};

}  // namespace gurivo::e2e
