// Reading the log that the modem-line library (modemlines.cpp) writes for a program under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gurivo::e2e {

struct LineCall {
  std::int64_t ns = 0;            // CLOCK_MONOTONIC
  std::string op;                 // "SET", "BIS" or "BIC"
  unsigned bits = 0;              // the call's argument (TIOCM_* bits)
  bool dtr = false, rts = false;  // levels after the call
};

// Every call logged so far; a missing file reads as no calls, a half-written last line is left out.
std::vector<LineCall> ReadModemLog(const std::string& path);

}  // namespace gurivo::e2e
