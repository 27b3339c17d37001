#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/lookup.hpp"
#include "gfwlist/gfwlist.hpp"

namespace larchmoor::router {

// Where a connection goes: a plain TCP connection from this machine, or through the upstream
// tunnel. The values are those of the wire-level route decision.
enum class Route : int { kDirect = 0, kProxy = 1 };

// The first IPv4 address of host in the system resolver's order (an IPv4-mapped IPv6 address
// counts as its IPv4 address); none when the lookup fails or yields only IPv6. An address
// literal is its own answer without a query. Blocks for as long as the resolver takes: call it
// only where blocking is allowed (Engine looks names up through a LookupService instead).
std::optional<asio::ip::address_v4> lookupIPv4(std::string_view host);

// The first address of addresses that has an IPv4 form, as lookupIPv4 chooses it.
std::optional<asio::ip::address_v4> firstIPv4(const std::vector<asio::ip::address>& addresses);

// Whether host (one trailing dot ignored, any letter case) is this machine or the local
// network: "localhost", "localhost.localdomain", a private address literal (isPrivateIP), or a
// single-label name.
bool IsPrivateHost(std::string_view host);

// Whether ip lies in a loopback, private, unspecified, link-local, multicast or shared range;
// an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool isPrivateIP(const asio::ip::address& ip) noexcept;

// How the destinations that no earlier test decided are routed: all through the tunnel, those
// the rule list names, or those that are not Chinese by domain or address.
enum class RouteMode { kGlobal, kBlacklist, kBypassCN };

// The mode a configuration names: "global", "blacklist" or "bypass_cn" in any letter case;
// any other text is "blacklist".
RouteMode ParseRouteMode(std::string_view text);

// The DIRECT/PROXY decision for every outgoing connection: the upstream server's own host,
// local and private destinations, the force lists, then the route mode.
//
// The owner fills the fields before the first decision and changes nothing afterwards; the
// engine reads them, and what they refer to, from any number of threads without locks. What the
// spans and GFW refer to must outlive the engine. ProxyHost and the force lists are read once,
// at the first decision, and kept lower-cased and trimmed for every later one.
class Engine {
 public:
  RouteMode Mode = RouteMode::kBlacklist;
  std::string ProxyHost;                    // the active upstream server's host; may be empty
  std::span<const std::string> ForceProxy;  // the entries as the user wrote them
  std::span<const std::string> ForceDirect;
  const gfwlist::List* GFW = nullptr;  // none: kBlacklist sends everything left DIRECT
  // Where mode kBypassCN looks names up (the first IPv4 address the lookup gives);
  // null: LookupService::System(). Must outlive every decision.
  LookupService* Lookups = nullptr;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The decision for host (without port or brackets) and, where known, its address. In mode
  // kBypassCN a host that is neither decided earlier nor a Chinese domain and comes without
  // an address is looked up through Lookups, so a slow lookup holds up only this caller; the
  // lookup has no limit but the resolver's own, and a failed one gives kProxy. Never fails. The
  // caller resumes on its own executor.
  awaitable<Route> Decide(std::string host, std::optional<asio::ip::address> ip) const;

  // The same decision where it needs no name lookup; none where Decide would look host up.
  std::optional<Route> DecideWithoutLookup(std::string_view host,
                                           const std::optional<asio::ip::address>& ip) const;

 private:
  std::optional<Route> decideNormalized(const std::string& host,
                                        const std::optional<asio::ip::address>& ip) const;

  // ProxyHost lower-cased and the force lists' entries trimmed and lower-cased, a leading "*."
  // taken off (an entry names its host and every name under it), those that name nothing (empty,
  // or a "#" comment) left out: the same every time, so worked out once.
  struct Prepared {
    std::string proxy_host;
    std::vector<std::string> force_direct, force_proxy;
  };
  const Prepared& prepared() const;

  mutable std::once_flag prepared_once_;
  mutable Prepared prepared_;
};

}  // namespace larchmoor::router
