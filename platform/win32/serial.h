// The Win32 serial communications subset that gurivo's serial line component is written against,
// with Win32 names, layouts and results, implemented on Linux ttys (termios2 and tty ioctls).
//
// Every call returns the documented Win32 result (BOOL, HANDLE) and sets a per-thread last error,
// read with GetLastError(), from one errno mapping (errors.h). Handles are small opaque numbers,
// never pointers: a closed or foreign handle gives ERROR_INVALID_HANDLE, not a crash. All calls
// are thread-safe; one thread may wait in WaitCommEvent while others use the same handle. Each new
// failure of a call on a port is also told in one line on stderr, saying why (report.h).
//
// How each call maps onto Linux, and where it cannot (the right-hand column; each call's comment
// below says what it refuses):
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
// | SetCommState       | validate all; where TIOCGSERIAL gives baud_base,    | refuses what SetCommState below lists,    |
// |                    | the rate the divisor round(baud_base/rate) makes    | changing nothing; a pty (no modem lines)  |
// |                    | must be within 1 %; then TCSETS2 with BOTHER, read  | still succeeds; XonLim/XoffLim, ErrorChar,|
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
// signal or a hangup, so the helper is stopped with signal SIGRTMIN+4, which the layer reserves:
// it installs its handler (a no-op, without SA_RESTART) only where the program left the signal
// at its default, and sends it with pthread_kill until the helper has left. A program that set a
// disposition of its own before gets no helper (the wait samples every 20 ms); one that takes
// the signal while a helper waits makes that helper deaf: after 0.1 s the layer stops asking,
// the wait samples, and CloseHandle fails with ERROR_BUSY rather than hang. The helper
// blocks every other signal.
//
// A device that vanishes (unplugged adapter, pty whose master closed: POLLHUP, read 0, EIO) is
// latched as removed: SetupComm, SetCommState, ClearCommError, PurgeComm and EscapeCommFunction
// fail at once with ERROR_GEN_FAILURE; the calls on state the layer keeps (Get/SetCommTimeouts,
// GetCommState, SetCommMask) still work; a wait sleeps until SetCommMask or CloseHandle wakes it
// and then returns FALSE, so a caller retrying failed waits does not spin.
//
// "rfc2217://HOST:PORT" is a port on another machine, served by an RFC 2217 server (rfc2217.h):
// the same calls, with SET-BAUDRATE/-DATASIZE/-PARITY/-STOPSIZE for SetCommState, SET-CONTROL
// requests for the lines (sent, never waited for), NOTIFY-MODEMSTATE and NOTIFY-LINESTATE as
// events, and a lost connection as the device removed.
#pragma once

#include "platform/win32/serial_types.h"

// ---- functions --------------------------------------------------------------------------------

// Opens a serial port. `access` is not checked; `share` must be 0, `disposition` OPEN_EXISTING and
// `templ` nullptr (else ERROR_INVALID_PARAMETER). Names: "COMn" / "\\.\COMn" (any case, n >= 1) ->
// /dev/ttyS(n-1); "rfc2217://HOST:PORT" a network port; a name registered by test support as a
// simulated port, exactly as registered; anything else is a device path (the table in
// transport.h). Errors: no such device -> ERROR_FILE_NOT_FOUND; held by another handle or process,
// or a live UUCP lock file -> ERROR_ACCESS_DENIED; not a tty -> ERROR_NOT_SUPPORTED; a network
// port: a malformed name -> ERROR_INVALID_NAME, nothing listening -> ERROR_FILE_NOT_FOUND, no
// answer from the name's lookup or from any of its addresses in time -> ERROR_SEM_TIMEOUT, not an
// RFC 2217 server (nor one answering in time) -> ERROR_NOT_SUPPORTED, another client served ->
// ERROR_ACCESS_DENIED; the whole open of a network port ends within 2 s (rfc2217.h). Settings are
// not kept across opens.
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
// InternalHigh = 0 and signals hEvent, so it never leaves the wait pending. A second concurrent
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
// (ERROR_OPERATION_ABORTED) first; CloseHandle returns once it has, which is at once. FALSE with
// ERROR_BUSY when the port's modem helper could not be stopped because the program took
// SIGRTMIN+4 after the helper started: the handle is closed all the same, and the device is
// released when the helper's wait ends (a modem change or a hangup).
BOOL CloseHandle(HANDLE object);

DWORD GetLastError();
void SetLastError(DWORD error);
