// The network serial port: "rfc2217://HOST:PORT", a serial port on another machine served over
// Telnet with the COM-PORT-OPTION of RFC 2217 (ser2net, hub4com...).
//
// Opening resolves HOST (a name, an IPv4 address or [IPv6]), connects, sets TCP_NODELAY (a
// SET-CONTROL answer must not wait behind Nagle) and keep-alives, negotiates BINARY both ways and
// COM-PORT-OPTION, and asks for the rate in use: a server that answers is a serial port server.
// All of it is done within kOpenMs, however many addresses the name has: an open that has not got
// that far by then fails, saying which step went unanswered. SetCommState's settings
// go out as SET-BAUDRATE, -DATASIZE, -PARITY, -STOPSIZE and the flow control, and are waited for;
// the lines are SET-CONTROL requests that are sent and not waited for: a thread of the connection
// reads the server's answers, and a request left unanswered for kAnswerMs fails the next line call.
// The same thread turns NOTIFY-MODEMSTATE into CTS, DSR, RING and RLSD events and NOTIFY-LINESTATE
// into breaks and line errors, waking the port's wait. End of stream, a reset or a dead connection
// (keep-alive, TCP_USER_TIMEOUT) is the device removed. Bytes the server sends as data are read and
// dropped. Closing drops DTR and RTS, then the connection. The client never listens.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/network_name.h"
#include "platform/win32/transport.h"

namespace win32::detail {

inline constexpr std::string_view kRfc2217Prefix = kNetworkPortPrefix;

// The whole open: name resolution, connecting (every address tried) and the negotiation up to
// the answer to the rate query. Long enough for a server a few hundred milliseconds of round trip
// away (an open takes three round trips and the lookup), short enough that a program whose window
// waits on it is not seen to hang.
inline constexpr int kOpenMs = 2000;
// While one address has not answered, the next is tried after this, the first still waited for
// (RFC 8305's connection attempt delay): an unreachable first address does not use up the open.
inline constexpr int kNextAddressMs = 250;
inline constexpr int kAnswerMs = 3000;  // any later request

// One address to connect to.
struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Connects to the first of `addresses` that accepts before `deadline`, trying them in order: each
// once the one before failed, or had no answer within kNextAddressMs (those still waited for).
// The connected socket (non-blocking), or -1 with *error: the last failure's errno, ETIMEDOUT when
// the deadline came first, EACCES for an address the network guard refuses.
int ConnectFirst(const std::vector<SocketAddress>& addresses,
                 std::chrono::steady_clock::time_point deadline, int* error);

// The transport's opener (transport.h).
Opened OpenRfc2217(const std::string& name);

}  // namespace win32::detail
