/*
 * Supplies two yes-or-no checks and registers them with the win32 layer as its device and network
 * guards. Both answer false for whatever they do not recognise.
 */
#include "testing/guard.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "platform/win32/device.h"

namespace gurivo::test {

namespace {

// Unix98 pseudo-terminal slaves: character majors 136-143.
bool OnlyPseudoTerminals(const char* /*path*/, unsigned mode, unsigned long long rdev) {
  // The device number means something only for device nodes, and block devices have majors of
  // their own, so the file type is tested first.
  if (!S_ISCHR(mode)) return false;
  const unsigned major_number = major(static_cast<dev_t>(rdev));
  return major_number >= 136 && major_number <= 143;
}

// Network ports: loopback addresses only (127.0.0.0/8, ::1, IPv4-mapped 127.0.0.0/8).
bool OnlyLoopback(const void* address, unsigned length) {
  sockaddr_storage s{};
  if (length > sizeof s || length < sizeof(sa_family_t)) return false;
  // The copy gives the casts below aligned storage; each family then checks that its whole
  // structure was supplied.
  std::memcpy(&s, address, length);
  if (s.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (s.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // A mapped address keeps its IPv4 octets in bytes 12 to 15, so byte 12 is the 127.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

void InstallDeviceGuard() {
  win32::test_support::SetDeviceGuard(&OnlyPseudoTerminals);
  win32::test_support::SetNetworkGuard(&OnlyLoopback);
}

}  // namespace gurivo::test
