#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace larchmoor {

// An IP address literal: IPv4 as four decimal numbers 0 to 255 without leading zeros (an
// address_v4), or IPv6 text with at most one "::" and optionally a dotted IPv4 tail (an
// address_v6, which may be IPv4-mapped). Brackets, zones ("%eth0") and anything else are not
// addresses. The same text gives the same answer on every platform.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text) noexcept;

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d); any other address
// unchanged.
boost::asio::ip::address Unmap(const boost::asio::ip::address& ip) noexcept;

// Whether a connection to ip stays on this machine's loopback: 127.0.0.0/8, 0.0.0.0/8 (Linux
// takes 0.0.0.0 for this machine), ::1 and ::, and these in IPv4-mapped (::ffff:127.0.0.1) and
// IPv4-compatible (::127.0.0.1) form. A zone ("::1%lo") changes nothing.
bool IsLoopbackTarget(const boost::asio::ip::address& ip) noexcept;

// The addresses of host from the system's resolver, all address families, in the resolver's
// order; the resolver's error when the lookup fails. Blocks for as long as the resolver takes
// (its own limits only): call it only where blocking is allowed.
Result<std::vector<boost::asio::ip::address>> ResolveHost(const std::string& host);

// A lookup that blocks as ResolveHost does: a host name's addresses in the resolver's order, or
// why there are none. Tests put their own in place of ResolveHost.
using ResolveFn =
    std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;

}  // namespace larchmoor
