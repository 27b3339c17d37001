#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larchmoor::rulefetch {

// An http or https address as the download connects to it and asks for it. Parsed and resolved
// as RFC 3986 says (Boost.URL), with an IPv6 literal's zone as RFC 6874 writes it
// ("[fe80::1%25eth0]"); user information is refused and a fragment dropped.
struct Url {
  bool tls = false;      // https
  std::string host;      // a name or an IP literal as written, without brackets or zone
  std::string zone;      // an IPv6 literal's zone as written after "%25"; mostly empty
  std::uint16_t port{};  // 80 or 443 when the address names none
  std::string target;    // the request target: path and query, "/" for an empty path
  boost::urls::url uri;  // the address without zone and fragment, to resolve redirects against

  // The host as the dial takes it: an IPv6 zone after "%".
  std::string DialHost() const { return zone.empty() ? host : host + "%" + zone; }
  // The Host field: the host as the address wrote it, an IPv6 literal in brackets, and ":" and
  // the port when it is not the scheme's default.
  std::string HostHeader() const;
};

// An absolute http or https address; none for another scheme, no host, user information, a
// port that is not a number from 1 to 65535, or text that is not a URI.
std::optional<Url> ParseUrl(std::string_view text);

// The address a redirect's Location names, resolved against the address that answered (RFC
// 3986, 5.2): absolute, relative to the scheme, to the host, to the current path or query.
// None where ParseUrl would refuse the result, or when the location is not a URI reference.
std::optional<Url> ResolveLocation(const Url& base, std::string_view location);

}  // namespace larchmoor::rulefetch
