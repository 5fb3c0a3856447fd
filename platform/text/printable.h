// Names as a terminal may be shown them. A port's name, a device path, a file name or the
// program's own name (a link it was started through) can hold bytes that a terminal acts on,
// such as ESC ] 0 ; ... BEL, which retitles the window. Everything the program prints to stderr or
// stdout passes its names through Printable; the component library and the serial layer both do,
// so this header depends on nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace text {

// `in` with what a terminal would act on written out instead: control characters (C0, DEL, C1)
// and bytes that are not UTF-8 as \xNN, and a backslash as two (unless `backslash_too` is false:
// for a whole line whose names are already printable, which it then leaves as they are). Other
// UTF-8 text passes whole.
inline std::string Printable(std::string_view in, bool backslash_too = true) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    // UTF-8 sequences pass whole, except the C1 controls (U+0080..U+009F, C2 80..C2 9F).
    const std::size_t length = c < 0x80             ? 1
                               : (c & 0xE0) == 0xC0 ? 2
                               : (c & 0xF0) == 0xE0 ? 3
                               : (c & 0xF8) == 0xF0 ? 4
                                                    : 0;
    bool valid = length > 0 && i + length <= in.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (valid && length == 2 && c == 0xC2 && static_cast<unsigned char>(in[i + 1]) < 0xA0)
      valid = false;
    if (valid && length == 1 && (c < 0x20 || c == 0x7F || (c == '\\' && backslash_too)))
      valid = false;
    if (!valid) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += c == '\\' ? std::string("\\\\") : std::string(hex);
      continue;
    }
    out.append(in.substr(i, length));
    i += length - 1;
  }
  return out;
}

}  // namespace text
