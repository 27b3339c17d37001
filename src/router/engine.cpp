/*
 * Chooses between a direct connection and the tunnel by putting a host through tests in a fixed
 * order, where the first that applies wins. Decide and DecideWithoutLookup both normalize the host
 * and share decideNormalized, whose empty result means that only a name lookup can settle the
 * matter. Decide then makes that lookup, while DecideWithoutLookup passes the empty result on. The
 * proxy host and force lists are compared in a form built once, at the first decision that needs
 * them.
 */
#include "router/engine.hpp"

#include "base/ip.hpp"
#include "base/text.hpp"
#include "cnip/cnip.hpp"

namespace larchmoor::router {

namespace {

using asio::ip::address;
using asio::ip::address_v4;

// Takes off one dot only: "Example.COM." gives "example.com", but "a.." keeps a dot as "a.".
std::string normalizeHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return ToLower(host);
}

// normalizeHost of a host that is already normalized, as IsPrivateHost normalizes the host
// that Decide hands it: one more trailing dot goes, and lower-casing again changes nothing.
std::string_view normalizedAgain(std::string_view normalized) {
  if (normalized.ends_with('.')) normalized.remove_suffix(1);
  return normalized;
}

bool isPrivateName(std::string_view normalized) {
  if (normalized == "localhost" || normalized == "localhost.localdomain") return true;
  // Must come before the dot test: an IPv6 literal such as "2001:db8::1" has no dot and would pass
  // for a single-label name. An empty name has none either and counts as private.
  if (std::optional<address> ip = ParseIP(normalized)) return isPrivateIP(*ip);
  return normalized.find('.') == std::string_view::npos;
}

// An entry of a force list as it is compared: trimmed, lower-cased, without a leading "*.";
// empty when it names nothing (empty, or a "#" comment).
std::string entryName(std::string_view raw) {
  std::string entry = ToLower(TrimSpace(raw));
  if (entry.starts_with("*.")) entry.erase(0, 2);
  if (entry.starts_with('#')) entry.clear();
  return entry;
}

std::vector<std::string> entryNames(std::span<const std::string> entries) {
  std::vector<std::string> names;
  for (const std::string& raw : entries) {
    if (std::string name = entryName(raw); !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

bool underAny(std::string_view normalized, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (NameUnder(normalized, name)) return true;
  }
  return false;
}

std::optional<address_v4> ipv4Form(const address& ip) {
  const address a = Unmap(ip);
  if (a.is_v4()) return a.to_v4();
  return std::nullopt;
}

}  // namespace

std::optional<address_v4> lookupIPv4(std::string_view host) {
  // An IPv6 literal without an IPv4 form ends here with none; it is not sent to the resolver.
  if (std::optional<address> literal = ParseIP(host)) return ipv4Form(*literal);
  const Result<std::vector<address>> addresses = ResolveHost(std::string(host));
  if (!addresses) return std::nullopt;
  return firstIPv4(*addresses);
}

std::optional<address_v4> firstIPv4(const std::vector<address>& addresses) {
  for (const address& a : addresses) {
    if (std::optional<address_v4> v4 = ipv4Form(a)) return v4;
  }
  return std::nullopt;
}

bool isPrivateIP(const address& ip) noexcept {
  const address a = Unmap(ip);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || a.to_v4().to_uint() == 0 ||
           (b[0] == 169 && b[1] == 254) || (b[0] & 0xF0) == 224 ||
           (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  // In order: ::1, ::, fc00::/7 (first byte fc or fd), fe80::/10 (fe80 to febf) and ff00::/8.
  return v6.is_loopback() || v6.is_unspecified() || (b[0] & 0xFE) == 0xFC ||
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF;
}

bool IsPrivateHost(std::string_view host) { return isPrivateName(normalizeHost(host)); }

RouteMode ParseRouteMode(std::string_view text) {
  const std::string mode = AsciiLower(text);
  if (mode == "global") return RouteMode::kGlobal;
  if (mode == "bypass_cn") return RouteMode::kBypassCN;
  return RouteMode::kBlacklist;
}

Engine::Engine() = default;
Engine::~Engine() = default;

const Engine::Prepared& Engine::prepared() const {
  // Threads that arrive during the first call wait for it to finish, so none sees half-filled
  // lists. If building throws, the flag stays unset and the next caller tries again.
  std::call_once(prepared_once_, [this] {
    prepared_.proxy_host = ToLower(ProxyHost);
    prepared_.force_direct = entryNames(ForceDirect);
    prepared_.force_proxy = entryNames(ForceProxy);
  });
  return prepared_;
}

// Empty only in mode kBypassCN, for a name that came without an address. The private tests precede
// both lists, so a force-proxy entry cannot send a local destination into the tunnel; a name under
// both lists goes direct.
std::optional<Route> Engine::decideNormalized(const std::string& host,
                                              const std::optional<address>& ip) const {
  if (host.empty()) return Route::kDirect;
  const Prepared& p = prepared();
  if (!p.proxy_host.empty() && NameUnder(host, p.proxy_host)) return Route::kDirect;
  const std::string_view again = normalizedAgain(host);
  if (isPrivateName(again)) return Route::kDirect;
  // Catches a name that looks public but whose known address is local.
  if (ip && isPrivateIP(*ip)) return Route::kDirect;
  if (underAny(again, p.force_direct)) return Route::kDirect;
  if (underAny(again, p.force_proxy)) return Route::kProxy;

  if (Mode == RouteMode::kGlobal) return Route::kProxy;
  if (Mode == RouteMode::kBypassCN) {
    if (cnip::DomainIsCN(host)) return Route::kDirect;
    std::optional<address> known = ip;
    if (!known) {
      // A literal needs no query, so it is answered here rather than on a lookup thread.
      std::optional<address> literal = ParseIP(host);
      if (!literal) return std::nullopt;
      std::optional<address_v4> v4 = ipv4Form(*literal);
      if (!v4) return Route::kProxy;
      known = address(*v4);
    }
    return cnip::Contains(known) ? Route::kDirect : Route::kProxy;
  }

  if (!GFW) return Route::kDirect;
  const std::string url = "https://" + host + "/";
  const gfwlist::MatchResult m = gfwlist::Match(GFW, url, host);
  // A rule that matched as an exception gives direct, just as no match does.
  return m.matched && !m.exception ? Route::kProxy : Route::kDirect;
}

std::optional<Route> Engine::DecideWithoutLookup(std::string_view host,
                                                 const std::optional<address>& ip) const {
  return decideNormalized(normalizeHost(host), ip);
}

awaitable<Route> Engine::Decide(std::string host, std::optional<address> ip) const {
  host = normalizeHost(host);
  if (std::optional<Route> r = decideNormalized(host, ip)) co_return *r;
  LookupService& lookups = Lookups != nullptr ? *Lookups : LookupService::System();
  // The host may be moved away because nothing below reads it again.
  const Result<std::vector<address>> addresses =
      co_await lookups.Lookup(std::move(host), Clock::time_point{});
  if (!addresses) co_return Route::kProxy;
  const std::optional<address_v4> v4 = firstIPv4(*addresses);
  // Only an address found in the table gives direct; a failed lookup or an IPv6-only answer ends
  // in the tunnel.
  if (v4 && cnip::Contains(address(*v4))) co_return Route::kDirect;
  co_return Route::kProxy;
}

}  // namespace larchmoor::router
