// Network port names, "rfc2217://HOST:PORT": read by the serial layer when it opens one, and by a
// program that checks a name before it gets that far (the command line), with the same rules and
// the same words for what is wrong.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

inline constexpr std::string_view kNetworkPortPrefix = "rfc2217://";

// Whether `name` is a network port's name, well formed or not: it begins with the prefix.
inline bool IsNetworkPortName(std::string_view name) {
  return name.starts_with(kNetworkPortPrefix);
}

struct NetworkPortName {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::string port;  // 1-65535 in decimal, without leading zeros
};

// Reads "rfc2217://HOST:PORT": HOST a name of letters, digits, '-', '.' and '_', an IPv4 address,
// or an IPv6 address in brackets; PORT 1 to 65535 in decimal; nothing after it. Empty when the
// name is one, with its parts in `*out`; otherwise what is wrong with it, as words that follow the
// name ("names no port"), never echoing more of the name than one printable character.
std::string ReadNetworkPortName(std::string_view name, NetworkPortName* out);

// How a network port's name is written, for the lines that refuse one.
inline constexpr std::string_view kNetworkPortForm =
    "rfc2217://HOST:PORT, HOST a name, an IPv4 address or [IPv6]";

}  // namespace win32
