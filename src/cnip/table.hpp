#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace larchmoor::cnip {

// Networks in CIDR notation as sorted, merged address ranges: the same answers as trying each
// network in turn, in logarithmic time.
class NetworkTable {
 public:
  // One network per LF-separated row, white space trimmed; empty rows, rows beginning with "#"
  // and rows that are not IPv4 or IPv6 CIDR networks are skipped. An IPv4-mapped IPv6 network
  // counts as the IPv4 network it maps.
  static NetworkTable Parse(std::string_view text);

  // ip is reduced from IPv4-mapped to IPv4 first; the other family's ranges never match.
  bool Contains(const boost::asio::ip::address& ip) const noexcept;

  std::size_t rows() const noexcept { return rows_; }

 private:
  using V6 = std::pair<std::uint64_t, std::uint64_t>;  // high, low half
  template <class T>
  struct Range {
    T first, last;
  };

  std::vector<Range<std::uint32_t>> v4_;
  std::vector<Range<V6>> v6_;
  std::size_t rows_ = 0;
};

// The built-in network text, as the build embedded it.
std::string_view builtinText() noexcept;

// Whether the built-in table has been built in this process.
bool loaded() noexcept;

}  // namespace larchmoor::cnip
