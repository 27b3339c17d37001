#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/asio.hpp"
#include "base/host_port.hpp"
#include "base/ip.hpp"
#include "base/lookup.hpp"
#include "base/text.hpp"
#include "conn/roots.hpp"
#include "conn/tls_conn.hpp"
#include "gfwlist/gfwlist.hpp"

namespace larchmoor::gfwlist {

const std::vector<std::string> kDefaultSources = {
    "https://cdn.jsdelivr.net/gh/gfwlist/gfwlist/gfwlist.txt",
    "https://fastly.jsdelivr.net/gh/gfwlist/gfwlist/gfwlist.txt",
    "https://gcore.jsdelivr.net/gh/gfwlist/gfwlist/gfwlist.txt",
    "https://raw.githubusercontent.com/gfwlist/gfwlist/master/gfwlist.txt",
};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;

constexpr int kMaxRedirects = 10;
// The most a response's head, a chunk header or its trailer section may take: the buffer a
// response is read through holds no more, so a server's oversized field fails that download
// instead of reaching the size at which Beast's fields throw.
constexpr std::size_t kHeadLimit = 64 << 10;

using Response = http::response<http::string_body>;

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  unsigned short port = 0;
  std::string target;  // path and query, never empty

  std::string HostHeader() const {
    if (port != (tls ? 443 : 80)) return JoinHostPort(host, std::to_string(port));
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  std::string Origin() const { return (tls ? "https://" : "http://") + HostHeader(); }
};

// An absolute http or https URL; user information and fragments are not supported.
std::optional<Url> parseUrl(std::string_view s) {
  Url u;
  const std::size_t colon = s.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = ToLower(s.substr(0, colon));
  if (scheme == "https") {
    u.tls = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  s.remove_prefix(colon + 3);
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  const std::size_t path = s.find_first_of("/?");
  std::string_view authority = s.substr(0, path);
  u.target = path == std::string_view::npos ? "/" : std::string(s.substr(path));
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::optional<HostPort> parts = SplitAuthority(authority);
  if (!parts || parts->host.empty()) return std::nullopt;
  u.host = std::move(parts->host);
  if (parts->port.empty()) {
    u.port = u.tls ? 443 : 80;
    return u;
  }
  const std::optional<std::uint16_t> number = parts->PortNumber();
  if (!number) return std::nullopt;
  u.port = *number;
  return u;
}

// The path of target with its "." and ".." segments resolved, as a reference is resolved
// against a base (RFC 3986, 5.2.4); the query is left alone.
std::string removeDotSegments(std::string_view target) {
  const std::size_t q = target.find('?');
  std::string_view in = target.substr(0, q);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  if (out.empty() || out.front() != '/') out.insert(0, "/");
  if (q != std::string_view::npos) out.append(target.substr(q));
  return out;
}

// The target of a redirect: an absolute URL, one relative to the scheme, to the host, or to the
// directory of the current path.
std::optional<Url> resolveLocation(const Url& base, std::string_view location) {
  std::optional<Url> next;
  if (location.find("://") != std::string_view::npos) {
    next = parseUrl(location);
  } else if (location.starts_with("//")) {
    next = parseUrl(std::string(base.tls ? "https:" : "http:") + std::string(location));
  } else if (location.starts_with('/')) {
    next = parseUrl(base.Origin() + std::string(location));
  } else {
    const std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
    const std::string_view dir = path.substr(0, path.rfind('/') + 1);
    next = parseUrl(base.Origin() + std::string(dir) + std::string(location));
  }
  if (next) next->target = removeDotSegments(next->target);
  return next;
}

template <class Stream>
awaitable<Result<Response>> exchange(Stream& stream, const Url& url) {
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.HostHeader());
  auto [wec, written] = co_await http::async_write(stream, req, use_nothrow_awaitable);
  if (wec) co_return std::unexpected(Error::FromCode(wec));

  beast::flat_buffer buffer(kHeadLimit);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(boost::none);  // the whole body, however long
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_nothrow_awaitable);
  if (rec) co_return std::unexpected(Error::FromCode(rec));
  co_return parser.release();
}

// The addresses of url's host, or an error once deadline has passed (the lookup is left to
// finish on its thread).
awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Url& url, Clock::time_point deadline,
                                                      LookupService& lookups) {
  if (std::optional<asio::ip::address> literal = ParseIP(url.host)) {
    co_return std::vector<tcp::endpoint>{{*literal, url.port}};
  }
  Result<std::vector<asio::ip::address>> found = co_await lookups.Lookup(url.host, deadline);
  if (!found) co_return std::unexpected(found.error());
  std::vector<tcp::endpoint> endpoints;
  for (const asio::ip::address& a : *found) endpoints.emplace_back(a, url.port);
  if (endpoints.empty()) co_return std::unexpected(Error("no address for " + url.host));
  co_return endpoints;
}

// One request, no redirects, everything before deadline.
awaitable<Result<Response>> getOnce(const Url& url, Clock::time_point deadline, ssl::context& tls,
                                    LookupService& lookups) {
  auto ex = co_await asio::this_coro::executor;
  Result<std::vector<tcp::endpoint>> endpoints = co_await resolve(url, deadline, lookups);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  beast::tcp_stream tcp_stream(ex);
  // One absolute expiry bounds the connect and every later read and write.
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(*endpoints, use_nothrow_awaitable);
  if (cec) co_return std::unexpected(Error::FromCode(cec));
  if (!url.tls) co_return co_await exchange(tcp_stream, url);

  ssl::stream<beast::tcp_stream> stream(std::move(tcp_stream), tls);
  // The server name and the identity the certificate must show, as the upstream dialer sets
  // them; verified by tls's trust (the system's unless the caller gave its own settings).
  if (Result<> identity = conn::SetServerIdentity(stream.native_handle(), url.host, true);
      !identity) {
    co_return std::unexpected(identity.error());
  }
  stream.set_verify_mode(ssl::verify_peer);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow_awaitable);
  if (hec) co_return std::unexpected(conn::HandshakeError(stream.native_handle(), hec));
  co_return co_await exchange(stream, url);
}

bool isRedirect(http::status s) {
  return s == http::status::moved_permanently || s == http::status::found ||
         s == http::status::see_other || s == http::status::temporary_redirect ||
         s == http::status::permanent_redirect;
}

awaitable<Result<Response>> get(Url url, Clock::time_point deadline, ssl::context& tls,
                                LookupService& lookups) {
  for (int redirects = 0;; ++redirects) {
    Result<Response> res = co_await getOnce(url, deadline, tls, lookups);
    if (!res || !isRedirect(res->result())) co_return res;
    const auto location = res->find(http::field::location);
    if (location == res->end()) co_return res;  // nothing to follow: the answer stands
    if (redirects == kMaxRedirects) co_return std::unexpected(Error("stopped after 10 redirects"));
    std::optional<Url> next = resolveLocation(url, location->value());
    if (!next) co_return std::unexpected(Error("unusable redirect location"));
    url = std::move(*next);
  }
}

std::unique_ptr<ssl::context> defaultTlsContext() {
  // The protocol settings are ours alone: no openssl.cnf is read.
  conn::InitTls();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  conn::UseSystemTrust(*ctx);
  return ctx;
}

}  // namespace

FetchResult Fetch(const FetchOptions& options) {
  std::unique_ptr<ssl::context> own_tls;
  ssl::context* tls = options.tls;
  if (!tls) {
    own_tls = defaultTlsContext();
    tls = own_tls.get();
  }

  // A resolver of the caller's runs on a service of its own for this download.
  std::optional<LookupService> own_lookups;
  if (options.resolve) own_lookups.emplace(options.resolve);
  LookupService& lookups = own_lookups ? *own_lookups : LookupService::System();

  asio::io_context ioc;
  std::optional<Error> failure;
  for (const std::string& source : options.sources) {
    std::optional<Url> url = parseUrl(source);
    if (!url) {
      failure = Error("unsupported address " + source);
      continue;
    }
    std::optional<Result<Response>> res;
    asio::co_spawn(ioc, get(std::move(*url), Clock::now() + options.per_request, *tls, lookups),
                   [&res](std::exception_ptr e, Result<Response> r) {
                     // What a server's bytes made a library throw fails this source only.
                     if (e) r = std::unexpected(Error(ExceptionText(e)));
                     res.emplace(std::move(r));
                   });
    ioc.restart();
    ioc.run();
    if (!res || !*res) {
      failure = res ? (*res).error() : Error("request did not finish");
      continue;
    }
    if ((*res)->result() != http::status::ok) {
      failure = Error(source + ": status " + std::to_string((*res)->result_int()));
      continue;
    }
    std::string text = Decode((*res)->body());
    if (text.size() > 50) return {std::move(text), std::nullopt};
    failure = Error(source + ": rule text too short");
  }
  if (!failure) failure = Error("no download source");
  return {std::string(kFallbackText), Error::Wrap("gfwlist download failed: ", *failure)};
}

}  // namespace larchmoor::gfwlist
