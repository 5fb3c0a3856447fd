// The device guard of every test binary (installed by test_main.cpp): from now on the serial layer
// opens only registered simulated ports and pseudo-terminals (character devices with major
// 136-143, checked by stat() before any open, and again on the opened descriptor), and refuses
// every other name, "COM1" included: CreateFileA returns INVALID_HANDLE_VALUE with
// ERROR_ACCESS_DENIED. No test can reach a real serial device by forgetting to register one.
// Network ports (rfc2217://) connect only to loopback addresses; any other address is refused
// before a connection is tried, with ERROR_ACCESS_DENIED.
#pragma once

namespace gurivo::test {

void InstallDeviceGuard();

}  // namespace gurivo::test
