// GetTickCount: milliseconds since an arbitrary start, as a 32-bit count.
//
// Linux mapping: CLOCK_MONOTONIC in milliseconds, truncated to 32 bits, so the count wraps after
// 2^32 ms (49.7 days) exactly like the Windows one. Callers compare ticks by unsigned subtraction.
#pragma once

#include "platform/win32/types.h"

DWORD GetTickCount();

namespace win32 {

// Replaces the clock GetTickCount reads; nullptr restores the system clock. For tests, which set
// the count by hand (starting above 100 ms, as a machine that has been up a while does).
using TickSource = DWORD (*)();
void SetTickSource(TickSource source);

}  // namespace win32
