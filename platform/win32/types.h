// The scalar types and handle of the Win32 subset that gurivo's units are written against.
// Sizes match the Windows ABI: DWORD is 32 bits, WORD 16, BYTE 8, BOOL a 32-bit int.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using HANDLE = void*;
using LPCSTR = const char*;
using LPVOID = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// Handles are opaque numbers that are never dereferenced, so the cast costs nothing.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
