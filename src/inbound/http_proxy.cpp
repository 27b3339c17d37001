// The HTTP proxy handler: one request per connection, either a CONNECT tunnel or one request
// forwarded in origin form with its response passed back.
#include "inbound/http_proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "base/text.hpp"
#include "inbound/relay.hpp"
#include "inbound/server.hpp"
#include "inbound/target.hpp"

namespace larchmoor::inbound {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

// The longest request or response head accepted.
constexpr std::size_t kHeadLimit = 64 << 10;
// The first read of a head; the buffer grows past it only for a longer head.
constexpr std::size_t kReadSize = 4096;
// The body of a forwarded request or response passes through this many bytes at a time.
constexpr std::size_t kBodyChunk = 16 << 10;
// Interim (1xx) responses passed on before the final one.
constexpr int kMaxInterim = 8;
constexpr std::string_view kDefaultUserAgent = "larchmoor-core";

// A head being read: its buffer (which may also hold what followed the head) and the parser
// that streams the body.
template <bool isRequest>
struct Incoming {
  Incoming() : buffer(kHeadLimit + kReadSize) {
    buffer.reserve(kReadSize);
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
  }
  beast::flat_buffer buffer;
  http::parser<isRequest, http::buffer_body> parser;
};

// Beast 1.81, in builds with assertions, stops the process when the parser of a chunked body
// whose first chunk is the last one ("0" CRLF) is then handed just one byte more: it expects
// five unparsed bytes there (later versions relaxed the check; the parse itself is right). A client
// or server that sends a few bytes at a time gets there. So while a chunked body's parser holds
// an unfinished chunk header, a read for it goes on until that header and what arrived behind
// it make five bytes. It never waits for bytes that a valid body lacks: from the start of any
// chunk header at least five remain ("0" CRLF CRLF).
constexpr std::size_t kChunkHeaderLeast = 5;

// Reads at least `at_least` bytes into `target` unless the stream ends or fails first. The end
// of the stream after some bytes is reported by the next read, as Beast's readers expect.
struct ReadAtLeast {
  conn::StreamConn& from;
  asio::mutable_buffer target;
  std::size_t at_least;
  std::size_t got = 0;
  bool reading = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (reading) {
      got += n;
      if (ec || n == 0 || got >= at_least) {
        if (ec == asio::error::eof && got > 0) ec = {};
        return self.complete(ec, got);
      }
    }
    reading = true;
    from.async_read_some(target + got, std::move(self));
  }
};

// The connection a body is parsed from, with reads topped up as kChunkHeaderLeast says.
template <bool isRequest>
class BodySource {
 public:
  using executor_type = conn::StreamConn::executor_type;

  BodySource(conn::StreamConn& from, const Incoming<isRequest>& in) : from_(from), in_(in) {}

  executor_type get_executor() { return from_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const asio::mutable_buffer target = *asio::buffer_sequence_begin(buffers);
    // The bytes the parser left in the buffer: the unfinished part of a chunk header.
    const std::size_t held = in_.buffer.size();
    std::size_t at_least = 1;
    if (in_.parser.chunked() && held > 0 && held < kChunkHeaderLeast)
      at_least = std::min(kChunkHeaderLeast - held, target.size());
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadAtLeast{from_, target, at_least}, token, from_.get_executor());
  }

 private:
  conn::StreamConn& from_;
  const Incoming<isRequest>& in_;
};

awaitable<bool> writeText(conn::StreamConn& c, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(c, asio::buffer(text), use_nothrow_awaitable);
  co_return !ec;
}

// The host of a CONNECT request: the authority of the request line, else the Host field.
std::string connectHost(const http::request<http::buffer_body>& req) {
  const std::string_view target = req.target();
  if (!target.empty() && target.front() != '/') return std::string(target);
  return std::string(req[http::field::host]);
}

// The request as it goes to the origin server: origin form, HTTP/1.1, the Host line first,
// no credentials or connection settings meant for the proxy, and a User-Agent.
void originRequest(const http::request<http::buffer_body>& in, const AbsoluteURL& url,
                   http::request<http::buffer_body>& out) {
  out.method_string(in.method_string());
  out.target(url.origin_form);
  out.version(11);
  out.set(http::field::host, url.host);
  bool agent = false;
  for (const auto& field : in) {
    const std::string_view name = field.name_string();
    if (beast::iequals(name, "Host") || beast::iequals(name, "Proxy-Authorization") ||
        beast::iequals(name, "Proxy-Connection"))
      continue;
    agent = agent || beast::iequals(name, "User-Agent");
    out.insert(name, field.value());
  }
  if (!agent) out.set(http::field::user_agent, kDefaultUserAgent);
}

// Streams the body that `in` parses from `from` behind the message `out` to `to`, a chunk at
// a time as it arrives; the head of `out` goes first. `out` may be the parser's own message.
template <bool isRequest>
awaitable<bool> streamMessage(conn::StreamConn& from, Incoming<isRequest>& in,
                              http::message<isRequest, http::buffer_body>& out,
                              conn::StreamConn& to) {
  http::serializer<isRequest, http::buffer_body> sr(out);
  if (in.parser.is_done()) {
    // Nothing follows the head (or must not, as for a response to HEAD).
    sr.split(true);
    auto [ec, n] = co_await http::async_write_header(to, sr, use_nothrow_awaitable);
    co_return !ec;
  }
  auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  auto& body = in.parser.get().body();
  BodySource<isRequest> source(from, in);
  do {
    if (!in.parser.is_done()) {
      body.data = chunk.get();
      body.size = kBodyChunk;
      auto [ec, n] =
          co_await http::async_read_some(source, in.buffer, in.parser, use_nothrow_awaitable);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      const std::size_t got = kBodyChunk - body.size;
      // An empty piece would go out as the last chunk of a chunked body.
      if (got == 0 && !in.parser.is_done()) continue;
      out.body().data = got == 0 ? nullptr : chunk.get();
      out.body().size = got;
      out.body().more = !in.parser.is_done();
    } else {
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(to, sr, use_nothrow_awaitable);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  } while (!in.parser.is_done() || !sr.is_done());
  co_return true;
}

// Writes the client's request to the origin server in origin form, its body streamed from
// the client as it arrives. False when reading or writing failed.
awaitable<bool> forwardRequest(conn::StreamConn& client, std::unique_ptr<Incoming<true>> request,
                               const AbsoluteURL& url, conn::StreamConn& upstream) {
  http::request<http::buffer_body> out;
  originRequest(request->parser.get(), url, out);
  co_return co_await streamMessage(client, *request, out, upstream);
}

// One wait for a response head: the read of the head and the watch on the client, which end
// each other.
struct HeadWait {
  Clock::time_point until;    // the limit of the wait
  bool done = false;          // the head read has ended
  bool client_ended = false;  // the client's stream ended meanwhile
  bool client_left = false;   // the client's connection failed meanwhile (a reset)
};

// Reads from the client while its request waits for an answer, to learn when it goes. Bytes
// that come are dropped: one request is served per connection, so anything behind it (a
// pipelined request) is never answered, and the watch goes on. An error (a reset) means the
// client is gone: the upstream connection is closed, which ends the head read at once. The end
// of the stream is what a client that gave up and closed sends, and also what one sends that
// only half-closed and still reads; nothing can tell them apart before the response, and
// nothing may be written to probe. So the origin then has as long as a relay gives the other
// direction once one has ended (kRelayTail) to send its head: a half-closed client still gets
// a prompt answer, and a closed one holds its two descriptors no longer than that.
awaitable<void> watchClient(conn::StreamConn& client, conn::StreamConn& upstream, HeadWait& wait) {
  std::array<char, 512> scrap;
  while (!wait.done) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(scrap), use_nothrow_awaitable);
    if (wait.done) co_return;
    if (ec == asio::error::eof) {
      wait.client_ended = true;
      upstream.SetDeadline(std::min(wait.until, Clock::now() + kRelayTail));
      co_return;
    }
    if (ec) {
      wait.client_left = true;
      upstream.Close();
      co_return;
    }
  }
}

awaitable<error_code> readHeadWatched(conn::StreamConn& upstream, Incoming<false>& response,
                                      conn::StreamConn& client, HeadWait& wait) {
  auto [ec, n] = co_await http::async_read_header(upstream, response.buffer, response.parser,
                                                  use_nothrow_awaitable);
  wait.done = true;
  // A deadline that has passed ends the watch's pending read, through the connection's own
  // interface whatever the connection is.
  if (!wait.client_left) client.SetDeadline(Clock::now());
  co_return ec;
}

// Reads the head of the origin's next response, for at most `limit`, while watching the client
// (watchClient). When the limit passes, a client that is still there and has been sent nothing
// yet (`answered` false) gets the Bad Gateway reply. An error means that the exchange is over:
// the limit passed (timed_out), the client left, or the origin closed or failed. Clears the
// client's deadline: the request is in, and the client only has to stay.
awaitable<error_code> awaitResponseHead(conn::StreamConn& upstream, Incoming<false>& response,
                                        conn::StreamConn& client, std::chrono::milliseconds limit,
                                        bool answered) {
  HeadWait wait;
  wait.until = Clock::now() + limit;
  client.SetDeadline(Clock::time_point{});
  upstream.SetDeadline(wait.until);
  // Both made before the co_await: GCC 12 mishandles temporaries inside it.
  auto head = readHeadWatched(upstream, response, client, wait);
  auto watch = watchClient(client, upstream, wait);
  const error_code ec = co_await (std::move(head) && std::move(watch));
  client.SetDeadline(Clock::time_point{});
  if (wait.client_left) co_return asio::error::connection_aborted;
  // The body takes as long as it takes.
  upstream.SetDeadline(Clock::time_point{});
  if (ec == asio::error::timed_out && !answered && !wait.client_ended)
    co_await writeText(client, kReplyBadGateway);
  co_return ec;
}

// Reads the origin server's response and writes it to the client, its body streamed as it
// arrives. Interim answers (100 Continue and the like) come before the real one: they are
// passed on, and the real one follows on the same connection. Each head is awaited as
// awaitResponseHead says; the client has no deadline from then on.
awaitable<void> forwardResponse(conn::StreamConn& upstream, conn::StreamConn& client,
                                bool head_only, std::chrono::milliseconds head_limit) {
  auto response = std::make_unique<Incoming<false>>();
  for (int interim = 0;; ++interim) {
    if (head_only) response->parser.skip(true);
    if (co_await awaitResponseHead(upstream, *response, client, head_limit, interim > 0)) co_return;
    client.SetDeadline(Clock::time_point{});
    auto& res = response->parser.get();
    const unsigned status = res.result_int();
    if (status < 100 || status >= 200 || status == 101 || interim == kMaxInterim) {
      if (!response->parser.is_done() && !response->parser.chunked() &&
          !response->parser.content_length()) {
        // The body ends when the server closes; so does this connection.
        res.keep_alive(false);
      }
      co_await streamMessage(upstream, *response, res, client);
      co_return;
    }
    if (!co_await streamMessage(upstream, *response, res, client)) co_return;
    // What the server sent behind the interim head starts the next one.
    auto next = std::make_unique<Incoming<false>>();
    const auto rest = response->buffer.data();
    next->buffer.commit(asio::buffer_copy(next->buffer.prepare(rest.size()), rest));
    response = std::move(next);
  }
}

}  // namespace

// GCC 12 takes the frame allocation of this coroutine (Asio's recycling allocator, which may
// fall back to aligned_alloc) and its release for a mismatched pair; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> Server::handleHTTPConn(conn::ConnPtr client, bool auth) {
  conn::ConnPtr upstream;
  Closer closer{client, upstream};
  client->SetDeadline(Clock::now() + Limits.HTTPRequest);

  auto request = std::make_unique<Incoming<true>>();
  {
    auto [ec, n] = co_await http::async_read_header(*client, request->buffer, request->parser,
                                                    use_nothrow_awaitable);
    if (ec) co_return;
  }
  auto& req = request->parser.get();
  if (auth && !httpAuthOK(req, LANUser, LANPass)) {
    co_await writeText(*client, kReplyAuthRequired);
    co_return;
  }

  const bool tunnel = req.method_string() == "CONNECT";
  std::optional<AbsoluteURL> url;
  if (!tunnel) {
    url = parseAbsoluteURL(req.target());
    if (!url) {
      co_await writeText(*client, kReplyBadRequest);
      co_return;
    }
  }
  const Target t = tunnel ? withDefaultPort(connectHost(req), "443")
                          : withDefaultPort(url->host, url->scheme == "https" ? "443" : "80");
  // Malformed like a request that cannot be read: closed without a reply or a line, so that a
  // host no name can have is neither looked up nor written to the log.
  if (!plausible(t)) co_return;
  Result<conn::ConnPtr> dialled = co_await dial(t.host, t.target);
  if (!dialled) {
    log((tunnel ? "http CONNECT fail " : "http proxy fail ") + t.target + ": " +
        dialled.error().text());
    co_await writeText(*client, kReplyBadGateway);
    co_return;
  }
  upstream = std::move(*dialled);

  if (tunnel) {
    if (!co_await writeText(*client, kReplyEstablished)) co_return;
    client->SetDeadline(Clock::time_point{});
    // What the client sent behind the head before it saw the reply goes first.
    const auto rest = request->buffer.data();
    std::string early(static_cast<const char*>(rest.data()), rest.size());
    request.reset();
    co_await pipeReaders(*client, std::move(early), *upstream);
    co_return;
  }

  const bool head_only = req.method_string() == "HEAD";
  if (!co_await forwardRequest(*client, std::move(request), *url, *upstream)) co_return;
  co_await forwardResponse(*upstream, *client, head_only, Limits.HTTPResponseHead);
}
#pragma GCC diagnostic pop

bool httpAuthOK(const boost::beast::http::request_header<>& req, std::string_view user,
                std::string_view password) {
  const auto field = req.find("Proxy-Authorization");
  const std::string_view value =
      field == req.end() ? std::string_view() : std::string_view(field->value());
  if (!value.starts_with("Basic ")) return false;
  std::optional<std::string> decoded = DecodeBase64(TrimSpace(value.substr(6)));
  if (!decoded) return false;
  const std::string_view pair = *decoded;
  const auto colon = pair.find(':');
  if (colon == std::string_view::npos) return false;
  const bool user_ok = sameSecret(pair.substr(0, colon), user);
  const bool password_ok = sameSecret(pair.substr(colon + 1), password);
  return user_ok & password_ok;
}

std::optional<AbsoluteURL> parseAbsoluteURL(std::string_view target) {
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (target.empty() || !alpha(target[0])) return std::nullopt;
  while (i < target.size() && (alpha(target[i]) || digit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.'))
    ++i;
  if (i == target.size() || target[i] != ':') return std::nullopt;
  AbsoluteURL url;
  url.scheme = ToLower(target.substr(0, i));
  std::string_view rest = target.substr(i + 1);
  rest = rest.substr(0, rest.find('#'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    url.host = std::string(authority);
  }
  url.origin_form =
      rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return url;
}

}  // namespace larchmoor::inbound
