#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace larchmoor {

// A place on the network as text: the bare host (a name, an IPv4 address, or an IPv6 address
// without brackets and with its zone, "fe80::1%eth0") and the port exactly as it was written,
// which may be empty or not a number at all. Requests are relayed with the client's own text,
// so nothing here rewrites a host or a port; PortNumber says whether the port can be dialled.
struct HostPort {
  std::string host;
  std::string port;

  // "host:port", with the host in brackets when it holds a colon (an IPv6 address).
  std::string Joined() const;

  // The port when it is plain decimal digits from 1 to 65535. "+80", " 80", "0x50" and service
  // names are not: the system's lookup would take some of them, and a number over 65535
  // modulo 65536.
  std::optional<std::uint16_t> PortNumber() const noexcept;

  bool operator==(const HostPort&) const = default;
};

// host ":" port, a host that holds a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" or "[host]:port" the way clients write a host with a port: a bracketed
// host is followed by ":" and the port, an unbracketed host holds no colon, and neither part
// holds a bracket. The port may be empty. None when there is no port or the text is malformed.
std::optional<HostPort> SplitHostPort(std::string_view text);

// SplitHostPort for an address that must name a port (a listen or dial address), with an error
// that says what is wrong: "address <text>: missing port" (a host alone, or nothing after the
// colon), "...: too many colons" (an IPv6 address without brackets) or "...: misplaced bracket".
Result<HostPort> ParseAddress(std::string_view text);

// An authority as a Host header or a URL carries it: what SplitHostPort takes, and a host
// alone ("name", "192.0.2.1", "[2001:db8::1]"), whose port is then empty. None when malformed,
// a bare IPv6 address ("::1") among them.
std::optional<HostPort> SplitAuthority(std::string_view text);

}  // namespace larchmoor
