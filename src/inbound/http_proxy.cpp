// The HTTP proxy handler: one request per connection, either a CONNECT tunnel or one request
// forwarded in origin form with its response passed back.
#include "inbound/http_proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/grammar.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <memory>

#include "base/text.hpp"
#include "inbound/chunked_body_reads.hpp"
#include "inbound/relay.hpp"
#include "inbound/server.hpp"
#include "inbound/target.hpp"
#include "outbound/tcp_dial.hpp"

namespace larchmoor::inbound {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

// The longest request or response head accepted. The buffer a message is parsed from never
// holds more, so that a chunked body's last chunk and trailer section, which the parser takes
// only once they are whole in the buffer, are bounded alike: no field can reach the 64 KiB that
// Beast's fields refuse by throwing.
constexpr std::size_t kHeadLimit = 64 << 10;
// Heads are read this many bytes at a time; the buffer grows past it only for a longer head.
constexpr std::size_t kReadSize = 4096;
// The body of a forwarded request or response passes through this many bytes at a time.
constexpr std::size_t kBodyChunk = 16 << 10;
constexpr std::string_view kDefaultUserAgent = "larchmoor-core";

// How a message's body is delimited, as its head says. Ambiguous: more than one
// Transfer-Encoding field, a coding list whose last coding is not chunked (or that names
// chunked twice), Transfer-Encoding beside Content-Length, a Content-Length that is not one
// decimal number (a list, differing repeats), or either field folded over lines. Two readers of
// such a head may find different ends of the body, and a request smuggled behind it.
struct Framing {
  enum class Kind { kNone, kLength, kChunked, kAmbiguous };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;
  std::size_t length_fields = 0;  // repeated identical Content-Length fields count each
  std::string codings;            // the Transfer-Encoding value of a chunked body
};

// s without HTTP's optional whitespace (space and tab only) at either end. Not base's
// TrimSpace, which takes Unicode spaces too: a framing value must read as any parser reads it.
std::string_view trimOWS(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool isFramingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding");
}

// Calls field(line, start, end) for each line of `head` after the start line, up to the empty
// line that ends it: the line without its CRLF, and where it starts and ends (CRLF included).
template <class Field>
void forEachField(std::string_view head, Field field) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    field(line, start, end + 2);
    at = end;
  }
}

Framing framingOf(std::string_view head) {
  Framing f;
  std::size_t te_fields = 0;
  bool ambiguous = false;
  bool last_framing = false;  // the previous line was a framing field
  std::optional<std::uint64_t> length;
  forEachField(head, [&](std::string_view line, std::size_t, std::size_t) {
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete folding continues a field
      ambiguous = ambiguous || last_framing;
      return;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    last_framing = colon != std::string_view::npos && isFramingField(name);
    if (!last_framing) return;
    const std::string_view value = trimOWS(line.substr(colon + 1));
    if (beast::iequals(name, "Transfer-Encoding")) {
      ++te_fields;
      f.codings = std::string(value);
      return;
    }
    ++f.length_fields;
    std::uint64_t n = 0;
    const bool digits = !value.empty() && value.size() <= 18 &&
                        value.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) {
      ambiguous = true;
      return;
    }
    for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (length && *length != n) ambiguous = true;
    length = n;
  });
  if (te_fields > 0) {
    // The codings in order; the last must be chunked, and no other may be.
    std::string_view rest = f.codings;
    std::size_t chunked_at = 0, count = 0;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trimOWS(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      ++count;
      if (beast::iequals(coding, "chunked")) {
        if (chunked_at != 0) ambiguous = true;
        chunked_at = count;
      }
    }
    if (te_fields > 1 || f.length_fields > 0 || count == 0 || chunked_at != count) ambiguous = true;
  }
  if (ambiguous) {
    f.kind = Framing::Kind::kAmbiguous;
  } else if (te_fields == 1) {
    f.kind = Framing::Kind::kChunked;
  } else if (length) {
    f.kind = Framing::Kind::kLength;
    f.length = *length;
  }
  return f;
}

// `head` without its Content-Length and Transfer-Encoding fields (and their folded lines).
std::string withoutFraming(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  out.append(head.substr(0, head.find("\r\n") + 2));
  bool dropping = false;
  forEachField(head, [&](std::string_view line, std::size_t start, std::size_t end) {
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (!folded) {
      const std::size_t colon = line.find(':');
      dropping = colon != std::string_view::npos && isFramingField(line.substr(0, colon));
    }
    if (!dropping) out.append(head.substr(start, end - start));
  });
  out.append("\r\n");
  return out;
}

// A head being read: its buffer (which may also hold what followed the head), the parser that
// streams the body and the framing the head declared.
template <bool isRequest>
struct Incoming {
  Incoming() : buffer(kHeadLimit) {
    buffer.reserve(kReadSize);
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
  }
  beast::flat_buffer buffer;
  http::parser<isRequest, http::buffer_body> parser;
  Framing framing;
};

std::string_view bufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads until `buffer` holds a whole head (through its empty line) of at most `limit` bytes,
// kReadSize bytes at a time, so that less than that follows the head. Its size; none when the
// stream ends or fails first or the head is longer. While the head is unfinished its start
// line is checked as it comes, so that bytes no message can begin with end the read at once
// instead of at a deadline.
template <bool isRequest>
awaitable<std::optional<std::size_t>> readHead(conn::StreamConn& from, beast::flat_buffer& buffer,
                                               std::size_t limit) {
  std::optional<http::parser<isRequest, http::empty_body>> start;
  bool start_whole = false;
  std::size_t searched = 0;
  for (;;) {
    const std::string_view have = bufferText(buffer);
    if (const std::size_t end = have.find("\r\n\r\n", searched); end != std::string_view::npos) {
      if (end + 4 > limit) co_return std::nullopt;
      co_return end + 4;
    }
    if (have.size() >= limit) co_return std::nullopt;
    if (!start_whole && !have.empty()) {
      if (!start) {
        start.emplace();
        start->header_limit(static_cast<std::uint32_t>(limit));
      }
      error_code ec;
      // The parser takes the start line once it is whole; until then it takes nothing and
      // reports either that it needs more or what is wrong with what it has.
      start_whole = start->put(asio::buffer(have.data(), have.size()), ec) > 0;
      if (!start_whole && ec != http::error::need_more) co_return std::nullopt;
      if (start_whole) start.reset();
    }
    searched = have.size() < 3 ? 0 : have.size() - 3;
    const std::size_t room = std::min(kReadSize, buffer.max_size() - buffer.size());
    if (room == 0) co_return std::nullopt;
    auto [ec, n] = co_await from.async_read_some(buffer.prepare(room), use_nothrow_awaitable);
    if (ec || n == 0) co_return std::nullopt;
    buffer.commit(n);
  }
}

// Reads one head of at most `limit` bytes into `in` and parses it; its size, or none when it
// cannot be read. A request whose framing is ambiguous cannot be; a response's ambiguous
// framing fields are dropped before the parser sees them, so that its body runs until the
// server closes (the one end that every reader agrees on).
template <bool isRequest>
awaitable<std::optional<std::size_t>> readMessageHead(conn::StreamConn& from,
                                                      Incoming<isRequest>& in, std::size_t limit) {
  const std::optional<std::size_t> size = co_await readHead<isRequest>(from, in.buffer, limit);
  if (!size) co_return std::nullopt;
  std::string_view head = bufferText(in.buffer).substr(0, *size);
  in.framing = framingOf(head);
  std::string stripped;
  if (in.framing.kind == Framing::Kind::kAmbiguous) {
    if constexpr (isRequest) co_return std::nullopt;
    stripped = withoutFraming(head);
    head = stripped;
    in.framing = Framing{};
  }
  error_code ec;
  const std::size_t used = in.parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || used != head.size() || !in.parser.is_header_done()) co_return std::nullopt;
  in.buffer.consume(*size);
  // The parser must have found the framing that was checked here, or what is forwarded would
  // not be what was read.
  const bool chunked = in.framing.kind == Framing::Kind::kChunked;
  const boost::optional<std::uint64_t> length = in.parser.content_length();
  if (in.parser.chunked() != chunked ||
      length.has_value() != (in.framing.kind == Framing::Kind::kLength) ||
      (length && *length != in.framing.length))
    co_return std::nullopt;
  co_return size;
}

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
// no credentials or connection settings meant for the proxy, a User-Agent, and one framing
// field (where the first one was) that says what the parser found.
void originRequest(const http::request<http::buffer_body>& in, const Framing& framing,
                   const AbsoluteURL& url, http::request<http::buffer_body>& out) {
  out.method_string(in.method_string());
  out.target(url.origin_form);
  out.version(11);
  out.set(http::field::host, url.host);
  bool agent = false;
  bool framed = false;
  for (const auto& field : in) {
    const std::string_view name = field.name_string();
    if (beast::iequals(name, "Host") || beast::iequals(name, "Proxy-Authorization") ||
        beast::iequals(name, "Proxy-Connection"))
      continue;
    if (isFramingField(name)) {
      if (framed) continue;
      framed = true;
      if (framing.kind == Framing::Kind::kChunked)
        out.insert(http::field::transfer_encoding, framing.codings);
      else if (framing.kind == Framing::Kind::kLength)
        out.insert(http::field::content_length, std::to_string(framing.length));
      continue;
    }
    agent = agent || beast::iequals(name, "User-Agent");
    out.insert(name, field.value());
  }
  if (!agent) out.set(http::field::user_agent, kDefaultUserAgent);
}

// Streams the body that `in` parses from `from` behind the message `out` to `to`, a chunk at
// a time as it arrives. The head of `out` goes first, before any of the body has come: a
// client that sent "Expect: 100-continue" sends the body only once the server has answered.
// `out` may be the parser's own message.
template <bool isRequest>
awaitable<bool> streamMessage(conn::StreamConn& from, Incoming<isRequest>& in,
                              http::message<isRequest, http::buffer_body>& out,
                              conn::StreamConn& to) {
  http::serializer<isRequest, http::buffer_body> sr(out);
  sr.split(true);
  {
    auto [ec, n] = co_await http::async_write_header(to, sr, use_nothrow_awaitable);
    if (ec) co_return false;
  }
  // Nothing follows the head (or must not, as for a response to HEAD).
  if (in.parser.is_done()) co_return true;
  auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  auto& body = in.parser.get().body();
  BodySource<Incoming<isRequest>> source(from, in);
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

// One forwarded exchange: what its two sides, the request on its way to the origin and the
// response on its way back, tell each other. Both run on the connection's executor.
struct Exchange {
  Clock::duration request_limit;  // Timeouts::HTTPRequest
  Clock::duration head_limit;     // Timeouts::HTTPResponseHead
  bool sent = false;              // the whole request is at the origin
  bool awaiting_head = false;     // the response side waits for a head
  Clock::time_point head_until;   // ... until then
  bool watching = false;          // the request side reads the client to learn when it goes
  bool client_ended = false;      // ... and met the end of its stream
  bool client_left = false;       // ... and met a reset or another error
  bool over = false;              // the response side has ended

  // The limit of a head wait: counted from now, or from the moment the request has been
  // sent; a client whose stream has ended leaves the origin only the relay's tail.
  void limitHead(conn::StreamConn& upstream) {
    head_until = Clock::now() + (client_ended ? Clock::duration(kRelayTail) : head_limit);
    upstream.SetDeadline(head_until);
  }
  // Whether a head wait that failed ran out of time with the client still there.
  bool headTimedOut() const { return !client_ended && !client_left && Clock::now() >= head_until; }
};

// Reads from the client once its whole request is at the origin, to learn when it goes, until
// the response side ends. Bytes that come are dropped: one request is served per connection,
// so anything behind it (a pipelined request) is never answered. A reset or another error means
// the client is gone: the upstream connection is closed, which ends the response side at once,
// a wait for a head or a body on its way alike. The end of the stream is what a client that
// gave up and closed sends, and also what one sends that only half-closed and still reads;
// nothing can tell them apart before the response, and nothing may be written to probe. So a
// head still awaited then has the relay's tail (kRelayTail) to come: a half-closed client still
// gets a prompt answer, and a closed one holds its two descriptors no longer than that. Once the
// head has come, the end of the client's stream changes nothing.
awaitable<void> watchClient(conn::StreamConn& client, conn::StreamConn& upstream, Exchange& ex) {
  std::array<char, 512> scrap;
  ex.watching = true;
  // The request is in: from now on the client only has to stay.
  client.SetDeadline(Clock::time_point{});
  while (!ex.over) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(scrap), use_nothrow_awaitable);
    if (ex.over) break;
    if (ec == asio::error::eof) {
      ex.client_ended = true;
      if (ex.awaiting_head)
        upstream.SetDeadline(std::min(ex.head_until, Clock::now() + kRelayTail));
      break;
    }
    if (ec) {
      ex.client_left = true;
      upstream.Close();
      break;
    }
  }
  ex.watching = false;
}

// Writes the client's request to the origin server in origin form, its body streamed from
// the client as it arrives, then watches the client (watchClient). When the request fails the
// exchange is over: the upstream's deadline is made to pass, which ends the response side too.
awaitable<void> forwardRequest(conn::StreamConn& client, Incoming<true>& request,
                               const AbsoluteURL& url, conn::StreamConn& upstream, Exchange& ex) {
  http::request<http::buffer_body> out;
  originRequest(request.parser.get(), request.framing, url, out);
  if (!co_await streamMessage(client, request, out, upstream)) {
    upstream.SetDeadline(Clock::now());
    co_return;
  }
  ex.sent = true;
  if (ex.over) co_return;
  if (ex.awaiting_head) ex.limitHead(upstream);
  co_await watchClient(client, upstream, ex);
}

// A response whose body runs until the server closes: the client learns the same, whatever
// the server's Connection field said (which is dropped rather than rebuilt, so that a long one
// never grows).
void closeDelimited(http::response<http::buffer_body>& res) {
  res.erase(http::field::connection);
  if (res.version() >= 11) res.set(http::field::connection, "close");
}

// Reads the next response head of at most `limit` bytes, within the exchange's head limit.
// The body that follows has no limit.
awaitable<std::optional<std::size_t>> awaitHead(conn::StreamConn& upstream,
                                                Incoming<false>& response, std::size_t limit,
                                                Exchange& ex) {
  ex.awaiting_head = true;
  ex.limitHead(upstream);
  const std::optional<std::size_t> size = co_await readMessageHead(upstream, response, limit);
  ex.awaiting_head = false;
  upstream.SetDeadline(Clock::time_point{});
  co_return size;
}

// Reads the origin server's response and writes it to the client, its body streamed as it
// arrives. Interim answers (100 Continue and the like) come before the real one, as many as
// fit in one head's bound together: they are passed on, and the real one follows on the same
// connection. Each head is awaited as awaitHead says; when that runs out of time, a client
// that has been sent nothing yet gets the Bad Gateway reply. The client's deadline is cleared
// once the real head has arrived. Once the response has been passed on, a request body still
// on its way gets the request limit again on both connections to finish, and a watch on the
// client ends; when the response cannot be passed on, both deadlines are made to pass at once,
// which ends the request side too.
awaitable<void> forwardResponse(conn::StreamConn& upstream, conn::StreamConn& client,
                                bool head_only, Exchange& ex) {
  auto response = std::make_unique<Incoming<false>>();
  std::size_t budget = kHeadLimit;
  bool answered = false;  // an interim answer has been passed on
  for (;;) {
    if (head_only) response->parser.skip(true);
    const std::optional<std::size_t> size = co_await awaitHead(upstream, *response, budget, ex);
    if (!size) {
      if (!answered && ex.headTimedOut()) co_await writeText(client, kReplyBadGateway);
      break;
    }
    budget -= *size;
    auto& res = response->parser.get();
    const unsigned status = res.result_int();
    if (status < 100 || status >= 200 || status == 101) {
      client.SetDeadline(Clock::time_point{});
      if (response->framing.length_fields > 1) {
        // Repeats of one length: one field says it.
        res.erase(http::field::content_length);
        res.set(http::field::content_length, std::to_string(response->framing.length));
      }
      if (!response->parser.is_done() && !response->parser.chunked() &&
          !response->parser.content_length())
        closeDelimited(res);
      if (co_await streamMessage(upstream, *response, res, client)) {
        ex.over = true;
        if (ex.watching) {
          // Ends the watch's read; the exchange is complete.
          client.SetDeadline(Clock::now());
        } else {
          const Clock::time_point until = Clock::now() + ex.request_limit;
          client.SetDeadline(until);
          upstream.SetDeadline(until);
        }
        co_return;
      }
      break;
    }
    // An interim answer has no body, whatever its fields say; none says otherwise to the client.
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
    if (!co_await streamMessage(upstream, *response, res, client)) break;
    answered = true;
    // What the server sent behind the interim head starts the next one.
    auto next = std::make_unique<Incoming<false>>();
    const auto rest = response->buffer.data();
    next->buffer.commit(asio::buffer_copy(next->buffer.prepare(rest.size()), rest));
    response = std::move(next);
  }
  ex.over = true;
  client.SetDeadline(Clock::now());
  upstream.SetDeadline(Clock::now());
}

}  // namespace

// GCC 12 takes the frame allocation of this coroutine (Asio's recycling allocator, which may
// fall back to aligned_alloc) and its release for a mismatched pair; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> Server::handleHTTPConn(conn::ConnPtr client, PendingAuth* lan) {
  conn::ConnPtr upstream;
  Closer closer{client, upstream};
  client->SetDeadline(Clock::now() + Limits.HTTPRequest);

  auto request = std::make_unique<Incoming<true>>();
  if (!co_await readMessageHead(*client, *request, kHeadLimit)) co_return;
  auto& req = request->parser.get();
  if (lan != nullptr) {
    if (!httpAuthOK(req, LANUser, LANPass)) {
      co_await writeText(*client, kReplyAuthRequired);
      co_return;
    }
    lan->Release();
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
  Result<conn::ConnPtr> dialled = co_await dial(t.host, t.target, lan != nullptr);
  if (!dialled) {
    log((tunnel ? "http CONNECT fail " : "http proxy fail ") + t.target + ": " +
        dialled.error().text());
    const bool refused = dialled.error().code() == outbound::AddressNotAllowed();
    co_await writeText(*client, refused ? kReplyForbidden : kReplyBadGateway);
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

  // Both ways at once: the server's interim answers (100 Continue) reach the client while the
  // request body is still to come. A side that fails ends the other.
  const bool head_only = req.method_string() == "HEAD";
  Exchange ex{Limits.HTTPRequest, Limits.HTTPResponseHead};
  awaitable<void> send = forwardRequest(*client, *request, *url, *upstream, ex);
  awaitable<void> receive = forwardResponse(*upstream, *client, head_only, ex);
  co_await (std::move(send) && std::move(receive));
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

namespace {

// host [":" port] of the URI grammar, where a host is a name, an IPv4 address or an IP literal in
// brackets, and the port digits, maybe none; or a bare IPv6 address, which is taken as the host
// alone, as in a CONNECT request.
bool validHostAndPort(std::string_view text) {
  namespace urls = boost::urls;
  namespace grammar = urls::grammar;
  // A name is tried by its own rule first: Boost.URL 1.81 takes a name that begins like an IPv4
  // address ("10.0.0.1.nip.io") for that address and then refuses the rest.
  constexpr auto kName = urls::pct_encoded_rule(urls::unreserved_chars + urls::sub_delim_chars);
  constexpr auto kPort = grammar::optional_rule(grammar::token_rule(grammar::digit_chars));
  const std::size_t colon = text.find(':');
  if (grammar::parse(text.substr(0, colon), kName) &&
      (colon == std::string_view::npos || grammar::parse(text.substr(colon + 1), kPort)))
    return true;
  return urls::parse_authority(text) || grammar::parse(text, urls::ipv6_address_rule);
}

}  // namespace

std::optional<AbsoluteURL> parseAbsoluteURL(std::string_view target) {
  namespace grammar = boost::urls::grammar;
  constexpr grammar::lut_chars kSchemeChars = grammar::alnum_chars + grammar::lut_chars("+-.");
  constexpr auto kScheme =
      grammar::tuple_rule(grammar::delim_rule(grammar::alpha_chars),
                          grammar::optional_rule(grammar::token_rule(kSchemeChars)));
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || !grammar::parse(target.substr(0, colon), kScheme))
    return std::nullopt;
  AbsoluteURL url;
  url.scheme = ToLower(target.substr(0, colon));
  // Only the scheme and the authority are held to the URI grammar: browsers send characters
  // in paths and queries that it does not allow raw ("|", "^", "{"), and the server gets them
  // exactly as the client wrote them.
  std::string_view rest = target.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information is never used, so it is dropped unread, up to the last "@".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (!validHostAndPort(authority)) return std::nullopt;
    url.host = std::string(authority);
  }
  url.origin_form =
      rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return url;
}

}  // namespace larchmoor::inbound
