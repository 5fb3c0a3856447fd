/*
 * Reads ticks through one atomic function pointer, which starts at the system clock and is never
 * null.
 */
#include "platform/win32/tick.h"

#include <atomic>
#include <ctime>

namespace {

DWORD SystemTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Summed in 64 bits, so only the final cast drops high bits: 4294967 s and 300 ms give 4.
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps like the Windows count
}

std::atomic<win32::TickSource> g_source{&SystemTicks};

}  // namespace

DWORD GetTickCount() {
  return g_source.load(std::memory_order_relaxed)();
}

void win32::SetTickSource(TickSource source) {
  g_source.store(source != nullptr ? source : &SystemTicks, std::memory_order_relaxed);
}
