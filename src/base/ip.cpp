/*
 * Turns address text into binary addresses, classifies them and looks up host names. ParseIP picks
 * the family from the first separator it meets and hands the whole text to one of two strict
 * parsers; the IPv6 one calls the IPv4 one for a dotted tail. Unmap and IsLoopbackTarget work on
 * addresses already parsed, and ResolveHost blocks its caller for the lookup.
 */
#include "base/ip.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace larchmoor {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Four dotted decimal fields, each 0..255 with no leading zero.
bool parseIPv4Into(std::string_view s, std::uint8_t* out) {
  // field counts the dots passed, so the fourth number is stored after the loop. On failure out
  // may be partly written; the callers then drop it.
  int val = 0, digits = 0, field = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a 0: "0" passes, "01" does not.
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || i + 1 == s.size() || field == 3) return false;
      out[field++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (field != 3 || digits == 0) return false;
  out[3] = static_cast<std::uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, two bytes a group, and notes where "::" stood; the gap is opened only at
// the end, once the number of missing bytes is known.
std::optional<address_v6> parseIPv6(std::string_view s) {
  address_v6::bytes_type ip{};
  int ellipsis = -1;  // byte position of the "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return address_v6(ip);
  }
  std::size_t i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return std::nullopt;  // five or more digits
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
    }
    if (off == 0) return std::nullopt;
    // The digits just scanned as hex are read again as decimal, since s still starts at them.
    // Without "::" the tail must begin at byte 12.
    if (off < s.size() && s[off] == '.') {  // the dotted IPv4 tail, in place of two groups
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      if (!parseIPv4Into(s, &ip[i])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left after 16 bytes, such as a ninth group.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const std::size_t n = 16 - i;
    // "1::2" has i = 4 and ellipsis = 2, so n = 12: bytes 2 and 3 move to 14 and 15, and 2 to 13
    // become zero. Going from the last byte down keeps overlapping bytes from being overwritten
    // before they are moved.
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (std::size_t j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return address_v6(ip);
}

}  // namespace

std::optional<address> ParseIP(std::string_view text) noexcept {
  for (char c : text) {
    if (c == '.') {
      address_v4::bytes_type b{};
      if (!parseIPv4Into(text, b.data())) return std::nullopt;
      return address(address_v4(b));
    }
    if (c == ':') {
      std::optional<address_v6> v6 = parseIPv6(text);
      if (!v6) return std::nullopt;
      return address(*v6);
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

address Unmap(const address& ip) noexcept {
  // The test must come first: the v4_mapped conversion throws for any other address, which would
  // end the process in a noexcept function.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

bool IsLoopbackTarget(const address& ip) noexcept {
  if (ip.is_v6()) {
    const address_v6 v6 = ip.to_v6();
    const address_v6::bytes_type b = v6.to_bytes();
    // ::/96 (IPv4-compatible, :: and ::1 among them) and ::ffff:0:0/96 (IPv4-mapped) carry an
    // IPv4 address in their last four bytes.
    const bool compatible = std::all_of(b.begin(), b.begin() + 12, [](auto x) { return x == 0; });
    const bool mapped = v6.is_v4_mapped();
    if (!compatible && !mapped) return false;
    return b[12] == 127 || b[12] == 0;
  }
  const address_v4::bytes_type b = ip.to_v4().to_bytes();
  return b[0] == 127 || b[0] == 0;
}

Result<std::vector<address>> ResolveHost(const std::string& host) {
  // A resolver of our own for one synchronous query: the query runs on the calling thread and
  // the context is never run.
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, "", ec);
  // The error_code overload reports a failed lookup here instead of throwing.
  if (ec) return std::unexpected(Error::FromCode(ec));
  std::vector<address> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  return addresses;
}

}  // namespace larchmoor
