// The Win32 serial communications subset that gurivo's serial line component is written against,
// with Win32 names, layouts and results, implemented on Linux ttys (termios2 and tty ioctls).
//
// Every call returns the documented Win32 result (BOOL, HANDLE) and sets a per-thread last error,
// read with GetLastError(), from one errno mapping (win32::Win32ErrorFromErrno). Handles are small
// opaque numbers, never pointers: a closed or foreign handle gives ERROR_INVALID_HANDLE, not a
// crash. All calls are thread-safe; one thread may wait in WaitCommEvent while others use the same
// handle.
//
// How each call maps onto Linux, and where it cannot (the project's choices are in design.md):
//
// clang-format off
// | call               | Linux realisation                                   | gaps / choices                            |
// |--------------------|-----------------------------------------------------|-------------------------------------------|
// | CreateFileA        | COMn, \\.\COMn (any case, n>=1) -> /dev/ttyS(n-1),  | the overlapped flag changes nothing;      |
// |                    | other names are paths. open(O_RDWR|O_NOCTTY|        | open() raises DTR and RTS (Linux does,    |
// |                    | O_NONBLOCK|O_CLOEXEC), must be a tty (TCGETS2);     | unavoidably); lock files are honoured,    |
// |                    | refused if another program set TIOCEXCL (TIOCGEXCL: | never written                             |
// |                    | root passes TIOCEXCL, so it is read, not tried),    |                                           |
// |                    | flock(LOCK_EX|LOCK_NB) is held, or a UUCP lock file |                                           |
// |                    | /run/lock|/var/lock/LCK..<name> names a live        |                                           |
// |                    | process; then TIOCEXCL. Raw mode, HUPCL kept.       |                                           |
// | SetupComm          | records the input size: the layer's input ring      | N_TTY's 4 KiB buffer is fixed             |
// | GetCommState       | the stored block (seeded at open from TCGETS2)      | not what a pty forces (CS8, no parity)    |
// | SetCommState       | validate all; where TIOCGSERIAL gives baud_base,    | refuses design.md's list, changing        |
// |                    | the rate the divisor round(baud_base/rate) makes    | nothing; a pty (no modem lines) still     |
// |                    | must be within 1 %; then TCSETS2 with BOTHER, read  | succeeds; XonLim/XoffLim, ErrorChar,      |
// |                    | back and compare (1 %); DTR/RTS ENABLE/DISABLE by   | fNull, fAbortOnError, EofChar,            |
// |                    | TIOCMBIS/TIOCMBIC when the mode changes or first    | fTXContinueOnXoff, fBinary=0 are stored   |
// |                    | after open; CTS flow or RTS handshake -> CRTSCTS;   | only                                      |
// |                    | fOutX -> IXON, fInX -> IXOFF, fParity -> INPCK;     |                                           |
// |                    | MARK/SPACE via CMSPAR; ONE5 (CS5 only) -> CSTOPB    |                                           |
// | Get/SetCommTimeouts| stored in the handle                                | no ReadFile/WriteFile in this subset      |
// | SetCommMask        | a last look at the counters and modem levels (kept  | events already recorded stay if still in  |
// |                    | if the old mask watched them), then fresh baselines;| the new mask; a change made while it was  |
// |                    | bumps the generation count, wakes a waiter through  | not watched is never reported             |
// |                    | the eventfd; starts or stops the modem helper       |                                           |
// | WaitCommEvent      | blocking poll() on the tty and the eventfd; bytes   | EV_TXEMPTY never fires (no writes here);  |
// |                    | are read into the input ring (EV_RXCHAR, EV_RXFLAG  | drivers without TIOCMIWAIT: modem inputs  |
// |                    | on EvtChar); errors, breaks and modem changes by    | sampled every 20 ms while a wait wants    |
// |                    | TIOCGICOUNT deltas (a pulse counts) and TIOCMGET;   | them; cdc-acm never reports CTS; a pty    |
// |                    | where the driver has TIOCGICOUNT and TIOCMIWAIT, a  | has no modem lines (no helper, no         |
// |                    | helper thread sleeps in TIOCMIWAIT and kicks the    | sampling)                                 |
// |                    | eventfd: no timeout                                 |                                           |
// | ClearCommError     | CE bits from TIOCGICOUNT deltas; cbInQue = ring +   | a pty has no counters: errors read 0;     |
// |                    | TIOCINQ; cbOutQue = TIOCOUTQ; events it sees stay   | the COMSTAT hold/xoff bits are 0          |
// |                    | pending for the next wait                           |                                           |
// | PurgeComm          | RXCLEAR: TCIFLUSH + ring; TXCLEAR/TXABORT: TCOFLUSH | RXABORT has nothing pending to cancel     |
// |                    |                                                     | (no reads in this subset)                 |
// | EscapeCommFunction | SET/CLR DTR/RTS: TIOCMBIS/BIC; BREAK: TIOCSBRK/     | a pty has no modem lines: fails, ENOTTY   |
// |                    | TIOCCBRK; SETXOFF/SETXON: tcflow TCOOFF/TCOON       | -> ERROR_NOT_SUPPORTED                    |
// | CreateEventA etc.  | eventfd                                             | names are refused                         |
// | CloseHandle        | wakes a waiter (it returns FALSE), stops the modem  | returns at once even after a hangup       |
// |                    | helper, TIOCNXCL, closes; the last close drops      |                                           |
// |                    | DTR/RTS (HUPCL)                                     |                                           |
// clang-format on
//
// Threads and signals: the layer starts one helper thread per handle while its mask has modem
// bits on a driver with TIOCGICOUNT and TIOCMIWAIT (a driver that answers TIOCMIWAIT with ENOTTY
// or EINVAL is asked once per handle, then sampled). TIOCMIWAIT ends only on a modem change, a
// signal or a hangup, so the helper is stopped with signal SIGRTMIN+4, whose handler the layer
// installs (a no-op, without SA_RESTART) and sends with pthread_kill until the helper has left.
// The helper blocks every other signal. A program using the layer must leave SIGRTMIN+4 to it.
//
// A device that vanishes (unplugged adapter, pty whose master closed: POLLHUP, read 0, EIO) is
// latched as removed: SetupComm, SetCommState, ClearCommError, PurgeComm and EscapeCommFunction
// fail at once with ERROR_GEN_FAILURE; the calls on state the layer keeps (Get/SetCommTimeouts,
// GetCommState, SetCommMask) still work; a wait sleeps until SetCommMask or CloseHandle wakes it
// and then returns FALSE, so a caller retrying failed waits does not spin.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

// ---- structures -------------------------------------------------------------------------------

// Device control block. The flag word is the whole DWORD `Flags`; its fields are reached through
// the DCB_f* masks and the DcbDtrControl/DcbRtsControl accessors below (-Wpedantic forbids the
// anonymous bit-field struct Windows uses).
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD Flags;  // fBinary bit 0 ... fAbortOnError bit 14; bits 15-31 reserved, stored as given
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB has the Windows layout");
static_assert(offsetof(DCB, XonLim) == 14 && offsetof(DCB, ByteSize) == 18 &&
                  offsetof(DCB, EvtChar) == 25 && offsetof(DCB, wReserved1) == 26,
              "DCB field offsets match Windows");

// Bit positions and masks of DCB::Flags.
inline constexpr DWORD DCB_fBinary = 1u << 0;
inline constexpr DWORD DCB_fParity = 1u << 1;
inline constexpr DWORD DCB_fOutxCtsFlow = 1u << 2;
inline constexpr DWORD DCB_fOutxDsrFlow = 1u << 3;
inline constexpr int DCB_fDtrControl_Shift = 4;
inline constexpr DWORD DCB_fDtrControl_Mask = 3u << 4;
inline constexpr DWORD DCB_fDsrSensitivity = 1u << 6;
inline constexpr DWORD DCB_fTXContinueOnXoff = 1u << 7;
inline constexpr DWORD DCB_fOutX = 1u << 8;
inline constexpr DWORD DCB_fInX = 1u << 9;
inline constexpr DWORD DCB_fErrorChar = 1u << 10;
inline constexpr DWORD DCB_fNull = 1u << 11;
inline constexpr int DCB_fRtsControl_Shift = 12;
inline constexpr DWORD DCB_fRtsControl_Mask = 3u << 12;
inline constexpr DWORD DCB_fAbortOnError = 1u << 14;

// Field accessors over the flag word.
constexpr DWORD DcbDtrControl(const DCB& d) {
  return (d.Flags & DCB_fDtrControl_Mask) >> DCB_fDtrControl_Shift;
}
constexpr DWORD DcbRtsControl(const DCB& d) {
  return (d.Flags & DCB_fRtsControl_Mask) >> DCB_fRtsControl_Shift;
}
constexpr void DcbSetDtrControl(DCB& d, DWORD v) {
  d.Flags =
      (d.Flags & ~DCB_fDtrControl_Mask) | ((v << DCB_fDtrControl_Shift) & DCB_fDtrControl_Mask);
}
constexpr void DcbSetRtsControl(DCB& d, DWORD v) {
  d.Flags =
      (d.Flags & ~DCB_fRtsControl_Mask) | ((v << DCB_fRtsControl_Shift) & DCB_fRtsControl_Mask);
}

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// The status bits (fCtsHold ... fTxim) are one DWORD here; the layer always reports them 0.
struct COMSTAT {
  DWORD Flags;
  DWORD cbInQue;
  DWORD cbOutQue;
};

struct OVERLAPPED {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};

using LPDCB = DCB*;
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;
using LPCOMSTAT = COMSTAT*;
using LPOVERLAPPED = OVERLAPPED*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- constants --------------------------------------------------------------------------------

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;
inline constexpr DWORD EV_ALL = 0x01FF;  // every bit SetCommMask accepts

inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

inline constexpr DWORD SETXOFF = 1;
inline constexpr DWORD SETXON = 2;
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;
inline constexpr DWORD SETBREAK = 8;
inline constexpr DWORD CLRBREAK = 9;

inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;

inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_PENDING = 997;

// ---- functions --------------------------------------------------------------------------------

// Opens a serial port. `access` is not checked; `share` must be 0, `disposition` OPEN_EXISTING and
// `templ` nullptr (else ERROR_INVALID_PARAMETER). Names: "COMn" / "\\.\COMn" (any case, n >= 1) ->
// /dev/ttyS(n-1); a name registered by test support as a simulated port, exactly as registered;
// anything else is a device path. Errors: no such device -> ERROR_FILE_NOT_FOUND; held by another
// handle or process, or a live UUCP lock file -> ERROR_ACCESS_DENIED; not a tty ->
// ERROR_NOT_SUPPORTED. Settings are not kept across opens.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templ);

// Records the queue sizes (recommendations, as on Windows); the input size bounds the layer's own
// input ring and XonLim/XoffLim checks are not made (Linux has fixed thresholds). Sizes of 0 keep
// the current ones. TRUE.
BOOL SetupComm(HANDLE port, DWORD in_queue, DWORD out_queue);

// Fills *dcb with the stored block: what the last successful SetCommState gave, or at first what
// the device had at open (line settings from TCGETS2; XonLim 2048, XoffLim 512, fBinary, DTR/RTS
// control ENABLE, since open raised both lines). DCBlength is set to sizeof(DCB).
BOOL GetCommState(HANDLE port, DCB* dcb);

// Applies *dcb, or refuses it with ERROR_INVALID_PARAMETER and changes nothing. Refused: BaudRate
// 0; ByteSize outside 5-8; ONE5STOPBITS with 6-8 data bits; TWOSTOPBITS with 5; XonChar ==
// XoffChar; Parity > 4; StopBits > 2; fDtrControl 3; and what Linux cannot do: fOutxDsrFlow,
// DTR_CONTROL_HANDSHAKE, fDsrSensitivity, RTS_CONTROL_TOGGLE where TIOCSRS485 is unsupported (a
// pty; ERROR_NOT_SUPPORTED), a rate more than 1% from what the UART's divisor makes (where the
// driver tells its clock) or from what the driver reads back. DTR/RTS ENABLE/DISABLE
// are applied when their mode changes and at the first SetCommState after open; on a device without
// modem lines (a pty) there is nothing to apply and the call still succeeds.
BOOL SetCommState(HANDLE port, DCB* dcb);

BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts);
// Stores the timeouts. ReadIntervalTimeout and ReadTotalTimeoutConstant both MAXDWORD -> 87.
BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts);

// Sets the event mask (bits outside EV_ALL -> ERROR_INVALID_PARAMETER). Recorded events outside the
// new mask are discarded; what happened while the old mask did not watch it is never reported. Ends
// a pending WaitCommEvent on this handle (TRUE, events 0), and, by a generation count, also the
// handle's next wait if none is pending now, even when the mask is unchanged (0 over 0).
BOOL SetCommMask(HANDLE port, DWORD mask);

// Blocks until an event in the mask occurs (TRUE, *events = the bits, OR-ed), SetCommMask is called
// (TRUE, *events = 0), or the handle is closed (FALSE, ERROR_OPERATION_ABORTED). Events recorded
// since the previous wait returned are reported at once. With an empty mask it sleeps without CPU
// until SetCommMask or CloseHandle. The overlapped flag changes nothing: with overlapped == nullptr
// this is a blocking call; with an OVERLAPPED it still blocks, then sets Internal = 0,
// InternalHigh = 0 and signals hEvent, so it never returns ERROR_IO_PENDING. A second concurrent
// wait on one handle -> ERROR_INVALID_PARAMETER. On a removed device: FALSE, ERROR_GEN_FAILURE, but
// only once SetCommMask or CloseHandle woke it.
BOOL WaitCommEvent(HANDLE port, DWORD* events, OVERLAPPED* overlapped);

// Returns and clears the CE_* bits recorded since the last call; fills *stat (optional) with
// cbInQue (bytes received and not purged) and cbOutQue. `errors` is optional too. An error, break
// or modem change it finds still raises its event at the next WaitCommEvent.
BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* stat);

// flags: PURGE_* bits, at least one, no others (else ERROR_INVALID_PARAMETER). RXCLEAR discards
// received bytes; TXCLEAR and TXABORT discard unsent output; RXABORT has no pending read to end.
BOOL PurgeComm(HANDLE port, DWORD flags);

// SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK, SETXOFF, SETXON; other codes -> 87. The RTS
// codes fail with 87 while RTS is in handshake or toggle mode. On a pty (no modem lines) the line
// codes fail with ERROR_NOT_SUPPORTED (ENOTTY).
BOOL EscapeCommFunction(HANDLE port, DWORD code);

// An event object on an eventfd: manual or automatic reset, initial state. Names are refused
// (nullptr, ERROR_INVALID_NAME).
HANDLE CreateEventA(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);  // TRUE also when the event was not signalled

// Closes a port or event handle. A pending WaitCommEvent on the port returns FALSE
// (ERROR_OPERATION_ABORTED) first; CloseHandle returns once it has, which is at once.
BOOL CloseHandle(HANDLE object);

DWORD GetLastError();
void SetLastError(DWORD error);

namespace win32 {

// The one errno -> Win32 error mapping used by every call of the layer.
DWORD Win32ErrorFromErrno(int error);

}  // namespace win32
