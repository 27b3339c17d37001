#include "inbound/target.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "base/host_port.hpp"
#include "base/ip.hpp"

namespace larchmoor::inbound {
namespace {

std::string ipv6Text(const asio::ip::address_v6::bytes_type& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // The longest run of zero groups, the first one if several are equally long; a single
  // zero group is never shortened.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string addressHost(const asio::ip::address& ip) {
  const asio::ip::address host = Unmap(ip);
  if (host.is_v4()) return host.to_v4().to_string();
  return ipv6Text(host.to_v6().to_bytes());
}

bool plausible(const Target& t) noexcept {
  // The target is the host (in brackets when it holds a colon), ":" and the port.
  const std::size_t brackets = t.target.size() > 0 && t.target.front() == '[' ? 2 : 0;
  return t.host.size() <= kMaxHostLength && t.target.size() <= t.host.size() + brackets + 1 + 5;
}

Target withDefaultPort(std::string_view host, std::string_view default_port) {
  if (auto parts = SplitHostPort(host)) return Target{std::move(parts->host), std::string(host)};
  const auto first = host.find_first_not_of("[]");
  std::string_view bare = first == std::string_view::npos ? std::string_view() : host.substr(first);
  bare = bare.substr(0, bare.find_last_not_of("[]") + 1);
  return Target{std::string(bare), JoinHostPort(bare, default_port)};
}

}  // namespace larchmoor::inbound
