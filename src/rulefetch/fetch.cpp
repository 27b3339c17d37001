#include "rulefetch/fetch.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/asio.hpp"
#include "base/host_port.hpp"
#include "base/lookup.hpp"
#include "base/text.hpp"
#include "conn/roots.hpp"
#include "conn/tcp_conn.hpp"
#include "conn/tls_conn.hpp"
#include "gfwlist/gfwlist.hpp"
#include "outbound/tcp_dial.hpp"
#include "outbound/tls_settings.hpp"
#include "rulefetch/url.hpp"

namespace larchmoor::rulefetch {

const std::vector<std::string> kDefaultSources = {
    "https://cdn.jsdelivr.net/gh/gfwlist/gfwlist/gfwlist.txt",
    "https://fastly.jsdelivr.net/gh/gfwlist/gfwlist/gfwlist.txt",
    "https://gcore.jsdelivr.net/gh/gfwlist/gfwlist/gfwlist.txt",
    "https://raw.githubusercontent.com/gfwlist/gfwlist/master/gfwlist.txt",
};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kMaxRedirects = 10;
// The most a response's head, a chunk header or its trailer section may take: the buffer a
// response is read through holds no more, so a server's oversized field fails that download
// instead of reaching the size at which Beast's fields throw.
constexpr std::size_t kHeadLimit = 64 << 10;

using Response = http::response<http::string_body>;

awaitable<Result<Response>> exchange(conn::StreamConn& stream, const Url& url) {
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

// A connection to url's host, TLS for https, everything before deadline: connected as the
// upstream dial connects (dialTCP: literals as they are, names through lookups), verified with
// the upstream connections' settings. The server name and the identity the certificate must
// show are set as the upstream dial sets them.
awaitable<Result<conn::ConnPtr>> connect(const Url& url, Clock::time_point deadline,
                                         LookupService& lookups) {
  // Named first: GCC 12 frees a temporary string made inside a co_await expression twice.
  HostPort address{url.DialHost(), std::to_string(url.port)};
  Result<tcp::socket> socket =
      co_await outbound::dialTCP(deadline, std::move(address), nullptr, &lookups);
  if (!socket) co_return std::unexpected(socket.error());
  if (!url.tls) co_return std::make_unique<conn::TcpConn>(std::move(*socket));

  auto tls = std::make_unique<conn::TlsConn>(std::move(*socket), outbound::VerifyingTlsSettings());
  if (Result<> identity = conn::SetServerIdentity(tls->native_handle(), url.DialHost(), true);
      !identity) {
    tls->Close();
    co_return std::unexpected(identity.error());
  }
  tls->SetDeadline(deadline);
  if (error_code ec = co_await tls->Handshake()) {
    Error failed = conn::HandshakeError(tls->native_handle(), ec);
    tls->Close();
    co_return std::unexpected(std::move(failed));
  }
  co_return tls;
}

// One request, no redirects, everything before deadline.
awaitable<Result<Response>> getOnce(const Url& url, Clock::time_point deadline,
                                    LookupService& lookups) {
  Result<conn::ConnPtr> connection = co_await connect(url, deadline, lookups);
  if (!connection) co_return std::unexpected(connection.error());
  (*connection)->SetDeadline(deadline);
  Result<Response> res = co_await exchange(**connection, url);
  (*connection)->Close();
  co_return res;
}

bool isRedirect(http::status s) {
  return s == http::status::moved_permanently || s == http::status::found ||
         s == http::status::see_other || s == http::status::temporary_redirect ||
         s == http::status::permanent_redirect;
}

// GCC 12 takes the frame allocation of this coroutine (Asio's recycling allocator, which may
// fall back to aligned_alloc) and its release for a mismatched pair; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Result<Response>> get(Url url, Clock::time_point deadline, LookupService& lookups) {
  for (int redirects = 0;; ++redirects) {
    Result<Response> res = co_await getOnce(url, deadline, lookups);
    if (!res || !isRedirect(res->result())) co_return res;
    const auto location = res->find(http::field::location);
    if (location == res->end()) co_return res;  // nothing to follow: the answer stands
    if (redirects == kMaxRedirects) co_return std::unexpected(Error("stopped after 10 redirects"));
    std::optional<Url> next = ResolveLocation(url, location->value());
    if (!next) co_return std::unexpected(Error("unusable redirect location"));
    url = std::move(*next);
  }
}
#pragma GCC diagnostic pop

}  // namespace

FetchResult Fetch(const FetchOptions& options) {
  // A resolver of the caller's runs on a service of its own for this download.
  std::optional<LookupService> own_lookups;
  if (options.resolve) own_lookups.emplace(options.resolve);
  LookupService& lookups = own_lookups ? *own_lookups : LookupService::System();

  asio::io_context ioc;
  std::optional<Error> failure;
  for (const std::string& source : options.sources) {
    std::optional<Url> url = ParseUrl(source);
    if (!url) {
      failure = Error("unsupported address " + source);
      continue;
    }
    std::optional<Result<Response>> res;
    asio::co_spawn(ioc, get(std::move(*url), Clock::now() + options.per_request, lookups),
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
    std::string text = gfwlist::Decode((*res)->body());
    if (text.size() > 50) return {std::move(text), std::nullopt};
    failure = Error(source + ": rule text too short");
  }
  if (!failure) failure = Error("no download source");
  return {std::string(gfwlist::kFallbackText), Error::Wrap("gfwlist download failed: ", *failure)};
}

}  // namespace larchmoor::rulefetch
