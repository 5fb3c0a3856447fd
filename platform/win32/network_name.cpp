/*
 * Splits a network port name into host and port from left to right, returning words for the first
 * fault found. The bracketed and bare host branches each leave the remainder starting at the colon
 * before the port, so one port check serves both. The character tests double as the source of the
 * refused character quoted in a message.
 */
#include "platform/win32/network_name.h"

#include <algorithm>

namespace win32 {
namespace {

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The dot admits an IPv6 address with an IPv4 tail, such as ::ffff:1.2.3.4.
bool Ipv6Character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// The first character of `text` that `allowed` refuses, as it may be shown: quoted when printable.
std::string Refused(std::string_view text, bool (*allowed)(char)) {
  // The result is dereferenced unchecked, so callers must first know that some character fails
  // `allowed`.
  const auto c = *std::find_if_not(text.begin(), text.end(), allowed);
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  return "a character outside printable ASCII";
}

}  // namespace

std::string ReadNetworkPortName(std::string_view name, NetworkPortName* out) {
  if (!IsNetworkPortName(name)) return "does not begin with " + std::string(kNetworkPortPrefix);
  std::string_view rest = name.substr(kNetworkPortPrefix.size());
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return "opens an IPv6 address with '[' and never closes it";
    host = rest.substr(1, close - 1);
    if (host.empty()) return "has an empty host";
    if (!std::all_of(host.begin(), host.end(), Ipv6Character))
      return "has " + Refused(host, Ipv6Character) + " in its IPv6 address";
    rest = rest.substr(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    // Comes before the empty-host test because "::1:80" splits at its first colon into an empty
    // host.
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos &&
        std::all_of(host.begin(), host.end(), Ipv6Character))
      return "has an IPv6 address outside brackets (rfc2217://[ADDRESS]:PORT)";
    if (host.empty()) return "has an empty host";
    if (!std::all_of(host.begin(), host.end(), NameCharacter))
      return "has " + Refused(host, NameCharacter) + " in its host";
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.starts_with(':') || rest.size() == 1) return "names no port";
  const std::string_view port = rest.substr(1);
  const auto digits_end =
      std::find_if_not(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_end == port.begin()) return "has a port that is not a number";
  if (digits_end != port.end()) return "goes on after its port";
  long number = 0;
  // Stopping once past 65535 keeps `number` at 655359 or below, however many digits follow; "0080"
  // gives 80.
  for (auto it = port.begin(); it != digits_end && number <= 65535; ++it)
    number = number * 10 + (*it - '0');
  if (number < 1 || number > 65535) return "has a port outside 1-65535";
  // `*out` is written only after every check, so a refused name leaves it untouched.
  out->host = host;
  out->port = std::to_string(number);
  return {};
}

}  // namespace win32
