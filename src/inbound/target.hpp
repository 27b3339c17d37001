#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"

namespace larchmoor::inbound {

// Where a client wants to go: the bare host (no brackets, no port), as route-and-dial decides
// on it, and the target text "host:port" that is dialled, an IPv6 host in brackets.
struct Target {
  std::string host;
  std::string target;
};

// The host text of an address: dotted decimal for IPv4; for IPv6 the compressed form of RFC
// 5952 (lower-case hex, no leading zeros, the longest run of two or more zero groups, the
// first of equal runs, as "::"), except that an IPv4-mapped address is written as its IPv4
// address.
std::string addressHost(const asio::ip::address& ip);

// The longest host a request may name: a DNS name has at most 255 bytes, and an address is
// shorter.
inline constexpr std::size_t kMaxHostLength = 255;

// Whether t could name a place on the network at all: a host of at most kMaxHostLength bytes
// and a port of at most five characters. A request naming anything else is malformed.
bool plausible(const Target& t) noexcept;

// The target for a host as a request names it, which may carry a port: unchanged when it has
// one, else with default_port added (brackets removed from the ends first, and put back
// around a host that contains a colon).
Target withDefaultPort(std::string_view host, std::string_view default_port);

}  // namespace larchmoor::inbound
