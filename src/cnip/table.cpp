/*
 * Turns CIDR text into two sorted lists of disjoint address ranges, one per family, and answers
 * lookups by binary search. Parse masks each accepted row to its first and last address, then
 * hands both lists to sortAndMerge once all rows are in. Contains relies on that last step,
 * because inRanges examines a single candidate range. IPv4-mapped input becomes IPv4 in both Parse
 * and Contains, so a network and an address meet in the same list.
 */
#include "cnip/table.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/ip.hpp"
#include "base/text.hpp"

namespace larchmoor::cnip {

namespace {

struct Prefix {
  boost::asio::ip::address ip;
  int bits = 0;
};

// "address/bits": the address as ParseIP reads it, bits in decimal (leading zeros allowed) no
// larger than the family's width.
std::optional<Prefix> parseCIDR(std::string_view row) {
  const std::size_t slash = row.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<boost::asio::ip::address> ip = ParseIP(row.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view digits = row.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    // Checked at each digit, so a long run of digits returns before the int can overflow.
    if (bits > 128) return std::nullopt;
  }
  if (bits > (ip->is_v4() ? 32 : 128)) return std::nullopt;
  return Prefix{*ip, bits};
}

template <class T>
void sortAndMerge(std::vector<T>& ranges, auto next_after) {
  std::sort(ranges.begin(), ranges.end(), [](const T& a, const T& b) { return a.first < b.first; });
  std::vector<T> merged;
  merged.reserve(ranges.size());
  for (const T& r : ranges) {
    if (!merged.empty()) {
      T& last = merged.back();
      // Overlapping or adjacent: one range. next_after is empty past the top of the space.
      auto after = next_after(last.last);
      if (!after || r.first <= *after) {
        // A nested range may end earlier, so the larger end is kept.
        last.last = std::max(last.last, r.last);
        continue;
      }
    }
    merged.push_back(r);
  }
  merged.shrink_to_fit();
  ranges = std::move(merged);
}

template <class T, class Key>
bool inRanges(const std::vector<T>& ranges, const Key& key) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), key,
                             [](const Key& k, const T& r) { return k < r.first; });
  // The range before the first one starting beyond key is the only one that can hold it; begin()
  // means key is below them all or the list is empty.
  return it != ranges.begin() && key <= std::prev(it)->last;
}

std::pair<std::uint64_t, std::uint64_t> halves(const boost::asio::ip::address_v6& ip) {
  const auto b = ip.to_bytes();
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
  return {hi, lo};
}

std::uint64_t maskOf(int bits) {  // the top `bits` of 64
  // Shifting by 64 is undefined, hence the separate ends. They also let Parse pass any IPv6
  // length: /40 gives maskOf(40) and maskOf(-24), which is 0.
  return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

NetworkTable NetworkTable::Parse(std::string_view text) {
  NetworkTable t;
  while (!text.empty()) {
    const std::string_view row = TrimSpace(TakeLine(text));
    if (row.empty() || row.front() == '#') continue;
    std::optional<Prefix> p = parseCIDR(row);
    if (!p) continue;
    ++t.rows_;

    boost::asio::ip::address ip = p->ip;
    int bits = p->bits;
    if (ip.is_v6()) {
      auto [hi, lo] = halves(ip.to_v6());
      hi &= maskOf(bits);
      lo &= maskOf(bits - 64);
      if (hi == 0 && lo >> 32 == 0xFFFF) {  // an IPv4-mapped network is an IPv4 one
        ip = boost::asio::ip::address_v4(static_cast<std::uint32_t>(lo));
        bits -= 96;
      } else {
        t.v6_.push_back({{hi, lo}, {hi | ~maskOf(bits), lo | ~maskOf(bits - 64)}});
        continue;
      }
    }
    const std::uint32_t mask = static_cast<std::uint32_t>(maskOf(bits) >> 32);
    const std::uint32_t first = ip.to_v4().to_uint() & mask;
    t.v4_.push_back({first, first | ~mask});
  }

  sortAndMerge(t.v4_, [](std::uint32_t last) -> std::optional<std::uint32_t> {
    if (last == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return last + 1;
  });
  sortAndMerge(t.v6_, [](V6 last) -> std::optional<V6> {
    // Adds one across the two halves, carrying into the high half when the low one is full.
    if (last.second != std::numeric_limits<std::uint64_t>::max())
      return V6{last.first, last.second + 1};
    if (last.first != std::numeric_limits<std::uint64_t>::max()) return V6{last.first + 1, 0};
    return std::nullopt;
  });
  return t;
}

bool NetworkTable::Contains(const boost::asio::ip::address& ip) const noexcept {
  const boost::asio::ip::address a = Unmap(ip);
  if (a.is_v4()) return inRanges(v4_, a.to_v4().to_uint());
  return inRanges(v6_, halves(a.to_v6()));
}

}  // namespace larchmoor::cnip
