// Waiting for something to become true, with a deadline generous enough for a loaded machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace gurivo::e2e {

using namespace std::chrono_literals;

// Deadlines for things that normally take a frame or two; CI may be a busy 2-core machine.
inline constexpr std::chrono::milliseconds kPatience = 15s;

// Polls `done` every `step` until it returns true (then true) or `timeout` has passed (then false,
// after one last try).
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = kPatience,
               std::chrono::milliseconds step = 10ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// CLOCK_MONOTONIC in nanoseconds: the clock of the modem-line log.
std::int64_t MonotonicNs();

}  // namespace gurivo::e2e
