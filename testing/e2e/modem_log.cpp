/*
 * Parses the modem-line log into one record per complete line, reading the whole file afresh at
 * each call.
 */
#include "testing/e2e/modem_log.h"

#include <fstream>
#include <sstream>

namespace gurivo::e2e {

std::vector<LineCall> ReadModemLog(const std::string& path) {
  std::vector<LineCall> calls;
  std::ifstream in(path);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::istringstream line(text.substr(start, end - start));
    LineCall call;
    std::string dtr, rts;
    line >> call.ns >> call.op >> std::hex >> call.bits >> dtr >> rts;
    // Reaching the end of the line on the last field is no failure; lines of another shape, such
    // as TERMIOS ones, are skipped.
    if (!line || dtr.size() != 5 || rts.size() != 5) continue;
    call.dtr = dtr == "dtr=1";
    call.rts = rts == "rts=1";
    calls.push_back(call);
  }
  return calls;
}

}  // namespace gurivo::e2e
