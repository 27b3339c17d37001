#include "rulefetch/url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/host_port.hpp"

namespace larchmoor::rulefetch {
namespace {

namespace urls = boost::urls;

// A text with the zone of its IPv6 literal taken out ("[fe80::1%25eth0]" becomes "[fe80::1]"),
// since Boost.URL 1.81 parses no zones; the zone goes beside it.
struct Unzoned {
  std::string text;
  std::string zone;
};

// RFC 6874's ZoneID: unreserved characters and percent-encoded octets.
bool validZone(std::string_view zone) {
  return !zone.empty() && std::all_of(zone.begin(), zone.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
  });
}

// None for a zone marker that no valid zone follows.
std::optional<Unzoned> takeZone(std::string_view text) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']', open);
  const std::size_t mark = text.find("%25", open);
  // A bracket elsewhere than around a literal makes the text no URI, zone or not.
  if (open == std::string_view::npos || close == std::string_view::npos || mark > close) {
    return Unzoned{std::string(text), ""};
  }
  const std::string_view zone = text.substr(mark + 3, close - mark - 3);
  if (!validZone(zone)) return std::nullopt;
  return Unzoned{std::string(text.substr(0, mark)) + std::string(text.substr(close)),
                 std::string(zone)};
}

// Boost.URL 1.81 keeps the ".." segments that would climb above the root ("/../g"), which RFC
// 3986 (5.2.4) drops: servers would see paths no browser asks for.
void dropSegmentsAboveRoot(urls::url& u) {
  std::string_view path = u.encoded_path();
  std::size_t cut = 0;
  while (path.substr(cut).starts_with("/../")) cut += 3;
  if (path.substr(cut) == "/..") {
    u.set_encoded_path("/");
  } else if (cut > 0) {
    const std::string rest(path.substr(cut));
    u.set_encoded_path(rest);
  }
}

std::optional<Url> fromUri(urls::url_view uri, std::string zone) {
  Url u;
  if (uri.scheme_id() == urls::scheme::https) {
    u.tls = true;
  } else if (uri.scheme_id() != urls::scheme::http) {
    return std::nullopt;
  }
  if (!uri.has_authority() || uri.has_userinfo()) return std::nullopt;
  if (!zone.empty() && uri.host_type() != urls::host_type::ipv6) return std::nullopt;
  u.host = std::string(uri.encoded_host_address());
  if (u.host.empty()) return std::nullopt;
  u.zone = std::move(zone);
  u.port = u.tls ? 443 : 80;
  if (!uri.port().empty()) {
    const std::optional<std::uint16_t> number = HostPort{"", std::string(uri.port())}.PortNumber();
    if (!number) return std::nullopt;
    u.port = *number;
  }
  // Boost.URL 1.81 reads "http://list.test:http/l" as the path "http/l" behind an empty port;
  // behind an authority, RFC 3986 allows only a path that is empty or begins with "/".
  const std::string_view path = uri.encoded_path();
  if (!path.empty() && !path.starts_with('/')) return std::nullopt;
  u.target = path.empty() ? "/" : std::string(path);
  if (uri.has_query()) u.target += "?" + std::string(uri.encoded_query());
  u.uri = uri;
  u.uri.remove_fragment();
  return u;
}

}  // namespace

std::string Url::HostHeader() const {
  const std::string shown = zone.empty() ? host : host + "%25" + zone;
  if (port != (tls ? 443 : 80)) return JoinHostPort(shown, std::to_string(port));
  return shown.find(':') != std::string::npos ? "[" + shown + "]" : shown;
}

std::optional<Url> ParseUrl(std::string_view text) {
  std::optional<Unzoned> unzoned = takeZone(text);
  if (!unzoned) return std::nullopt;
  urls::result<urls::url_view> uri = urls::parse_uri(unzoned->text);
  if (!uri) return std::nullopt;
  return fromUri(*uri, std::move(unzoned->zone));
}

std::optional<Url> ResolveLocation(const Url& base, std::string_view location) {
  std::optional<Unzoned> unzoned = takeZone(location);
  if (!unzoned) return std::nullopt;
  urls::result<urls::url_view> ref = urls::parse_uri_reference(unzoned->text);
  if (!ref) return std::nullopt;
  urls::url next;
  if (!urls::resolve(base.uri, *ref, next)) return std::nullopt;
  dropSegmentsAboveRoot(next);
  // A reference without a host of its own keeps the base's, zone and all.
  return fromUri(next, ref->has_authority() ? std::move(unzoned->zone) : base.zone);
}

}  // namespace larchmoor::rulefetch
