#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/host_port.hpp"
#include "base/lookup.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::outbound {

// The limit of one TCP connect, whatever the caller's deadline, and the keep-alive period of
// every connection opened here.
inline constexpr std::chrono::seconds kConnectLimit{12};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
// How long a dial waits for one address to connect before it tries the next one as well.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// Whether a dial may connect to an address: asked for each address of the target (the literal,
// or each one the lookup gives) just before connecting to it, so that the answer holds for the
// address actually dialled, whatever a name resolved to.
using AddressFilter = bool (*)(const asio::ip::address&) noexcept;

// The code (Error::code()) of a dial that connected nowhere because the filter refused every
// address of the target. Its message: "address not allowed".
error_code AddressNotAllowed() noexcept;

// Opens a TCP connection to target's host (a name or an IP literal, without brackets) and port
// (HostPort::PortNumber; anything else fails before any lookup, with an error that names it),
// the lookup and the connects together bounded by min(deadline, now + kConnectLimit).
// The socket belongs to the calling coroutine's executor. Names are looked up on `lookups`
// (null: LookupService::System()); IP literals are not looked up at all. The addresses are tried
// as connectFirst does, in the order of interleaveFamilies. Keep-alive is on and Nagle's
// algorithm off on the connection. Errors keep the system's code (a limit that ran out:
// timed_out; AddressNotAllowed() when the filter refused every address) and name where it
// failed: a lookup as "lookup <name>: ", a connect as connectFirst does.
awaitable<Result<tcp::socket>> dialTCP(Clock::time_point deadline, HostPort target,
                                       AddressFilter allowed = nullptr,
                                       LookupService* lookups = nullptr);

// The order in which a name's addresses are tried: the two families alternate, beginning with
// the family of the first address, and each family keeps the resolver's order.
std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& endpoints);

// Connects to one of endpoints, whichever connects first, trying them in their order: the
// next attempt starts `attempt_delay` after the previous one unless an attempt fails first,
// which starts the next at once; the attempts that began stay in the race. Every socket but
// the winner's is closed before this returns. Addresses the filter refuses (asked as each
// attempt is about to start) are skipped. Until `until`, then timed_out. With every attempt
// failed, the error of the one that failed last; with none made because the filter refused
// every address, AddressNotAllowed(); with no endpoints, host_not_found. The text names the
// address and the step, "dial tcp 192.0.2.1:443: connect: " and the system's message: the
// attempt that failed last, the newest one still connecting when the limit ended the race,
// the last address refused when none was tried; the code is the system's.
// The sockets belong to the calling coroutine's executor, which may run on several threads.
awaitable<Result<tcp::socket>> connectFirst(std::vector<tcp::endpoint> endpoints,
                                            Clock::time_point until, AddressFilter allowed,
                                            Clock::duration attempt_delay = kAttemptDelay);

}  // namespace larchmoor::outbound
