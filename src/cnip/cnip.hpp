#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace larchmoor::cnip {

// Whether one of the built-in China networks contains ip. An IPv4-mapped IPv6 address is
// looked up as its IPv4 address; any other IPv6 address is never contained. No address gives
// false without building the table.
//
// The table is built once, on the first call that has an address (callers arriving meanwhile
// wait for it); after that a lookup is a binary search that neither locks nor allocates. Safe
// from any thread.
bool Contains(const std::optional<boost::asio::ip::address>& ip) noexcept;

// Whether host (one trailing dot ignored, any letter case) is, or lies under, the country
// domain "cn", "中国" or one of the built-in Chinese service domains. Suffixes match only at a
// label boundary. Never builds the network table. Safe from any thread.
bool DomainIsCN(std::string_view host);

}  // namespace larchmoor::cnip
