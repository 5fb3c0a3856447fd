// The network serial port: "rfc2217://HOST:PORT", a serial port on another machine served over
// Telnet with the COM-PORT-OPTION of RFC 2217 (ser2net, hub4com...).
//
// Opening resolves HOST (a name, an IPv4 address or [IPv6]) and connects, each within a timeout,
// sets TCP_NODELAY (a SET-CONTROL answer must not wait behind Nagle) and keep-alives, negotiates
// BINARY both ways and COM-PORT-OPTION, and asks for the rate in use: a server that answers is a
// serial port server, anything else fails the open within kNegotiationMs. SetCommState's settings
// go out as SET-BAUDRATE, -DATASIZE, -PARITY, -STOPSIZE and the flow control, and are waited for;
// the lines are SET-CONTROL requests that are sent and not waited for: a thread of the connection
// reads the server's answers, and a request left unanswered for kAnswerMs fails the next line call.
// The same thread turns NOTIFY-MODEMSTATE into CTS, DSR, RING and RLSD events and NOTIFY-LINESTATE
// into breaks and line errors, waking the port's wait. End of stream, a reset or a dead connection
// (keep-alive, TCP_USER_TIMEOUT) is the device removed. Bytes the server sends as data are read and
// dropped. Closing drops DTR and RTS, then the connection. The client never listens.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/transport.h"

namespace win32::detail {

inline constexpr std::string_view kRfc2217Prefix = "rfc2217://";

inline constexpr int kResolveMs = 5000;      // name resolution
inline constexpr int kConnectMs = 5000;      // TCP connect, each address
inline constexpr int kNegotiationMs = 3000;  // from connect to the answer to the rate query
inline constexpr int kAnswerMs = 3000;       // any later request

// "rfc2217://HOST:PORT" -> HOST (brackets of an IPv6 address taken off) and PORT. False for
// anything else: an empty or malformed host, a port outside 1-65535, anything after the port.
bool ParseRfc2217Name(std::string_view name, std::string* host, std::string* port);

// The transport's opener (transport.h).
Opened OpenRfc2217(const std::string& name);

}  // namespace win32::detail
