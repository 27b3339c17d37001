#pragma once

#include <chrono>
#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::outbound {

// The limit of one TCP connect, whatever the caller's deadline, and the keep-alive period of
// every connection opened here.
inline constexpr std::chrono::seconds kConnectLimit{12};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};

// Whether a dial may connect to an address: asked for each address of the target (the literal,
// or each one the lookup gives) just before connecting to it, so that the answer holds for the
// address actually dialled, whatever a name resolved to.
using AddressFilter = bool (*)(const asio::ip::address&) noexcept;

// The code (Error::code()) of a dial that connected nowhere because the filter refused every
// address of the target. Its message: "address not allowed".
error_code AddressNotAllowed() noexcept;

// Opens a TCP connection to host (a name or an IP literal, without brackets) and port (decimal
// digits, 1 to 65535; anything else fails before any lookup, with an error that names the port),
// trying each address the lookup gives, bounded by min(deadline, now + kConnectLimit);
// keep-alive on.
// The socket belongs to the calling coroutine's executor. Names are looked up on a small pool
// of threads of the io_context, so that one slow lookup never holds up another; IP literals
// are not looked up at all. Nagle's algorithm is off on the connection. Errors are the system's (a
// limit that ran out: timed_out; AddressNotAllowed() when the filter refused every address).
awaitable<Result<tcp::socket>> dialTCP(Clock::time_point deadline, std::string host,
                                       std::string port, AddressFilter allowed = nullptr);

// Splits "host:port" or "[v6]:port" into the bare host and the port.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace larchmoor::outbound
