/*
 * Plays one client connection through the inbound server entirely in memory, then aborts if what
 * came of it breaks a rule. The fuzzer's bytes are cut into a read size, a control byte and the
 * client's bytes, and the control byte settles how the dialled side behaves. ServeOnce runs the
 * server between two scripted connections and gathers the outcome in a Served, which CheckSocks or
 * CheckHTTP then judges from the bytes, dials and log lines alone. Both connections hand over
 * their writes and closed flag only when destroyed, so the checks must come after the serving task
 * has ended.
 */
#include "fuzz/serve_harness.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "fuzz/memory_conn.hpp"
#include "inbound/http_proxy.hpp"

namespace larchmoor::fuzz {
namespace {

// Far longer than any input takes; only a task that waits on something other than its
// connections gets near it.
constexpr auto kBound = std::chrono::seconds(5);

// PickUpstream indexes this table, so adding or moving an entry changes what existing control
// bytes mean. Entry 0 is an upstream that ends its stream without a word; the last sends nine
// interim heads before its final response.
constexpr std::array<std::string_view, 8> kReplies = {
    "",
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "HTTP/1.0 200 OK\r\n\r\nuntil the end of the stream",
    "HTTP/1.1 204 No Content\r\n\r\n",
    "not HTTP at all\r\n\r\n",
    "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
};

// A MemoryConn that leaves what happened to it behind when its owner lets it go.
class KeptConn : public MemoryConn {
 public:
  // Both pointers are written in the destructor, so what they point to must outlive the
  // connection.
  KeptConn(asio::any_io_executor executor, std::string_view input, std::size_t chunk,
           std::string* written_out, bool* closed_out)
      : MemoryConn(std::move(executor), input, chunk),
        written_out_(written_out),
        closed_out_(closed_out) {}
  // The base class's members are still alive while this body runs, so the written bytes can be
  // moved out here.
  ~KeptConn() override {
    *written_out_ = std::move(written);
    *closed_out_ = closed;
  }

 private:
  std::string* const written_out_;
  bool* const closed_out_;
};

// The parameters are taken by value because a coroutine may be resumed after its caller's
// arguments are gone; its frame keeps these copies.
awaitable<Result<conn::ConnPtr>> dialScripted(Served* served, UpstreamScript script,
                                              std::size_t chunk, std::string target) {
  // Recorded before the outcome is known, so a failed dial leaves an entry in dials while dialled
  // is not set. The checks recognise a failed dial by that pair.
  served->dials.push_back(std::move(target));
  // This text comes back in the log lines that CheckSocks and CheckHTTP expect, so it must change
  // together with them.
  if (script.fails) co_return std::unexpected(Error("no outbound"));
  served->dialled = true;
  // The connection keeps a view of the reply, not a copy. The bytes belong to the table above or
  // to the fuzzer's input, and both outlast the run.
  co_return conn::ConnPtr(std::make_unique<KeptConn>(co_await asio::this_coro::executor,
                                                     script.reply, chunk, &served->upstream_got,
                                                     &served->upstream_closed));
}

}  // namespace

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// The bytes 03 02 'G' 'E' give reads of at most 4 bytes, control 2 and the client text "GE". A
// single byte sets only the read size, and an empty input gives a read size of 1.
ServeInput SplitServeInput(const std::uint8_t* data, std::size_t size) {
  auto [chunk, rest] = SplitInput(data, size);
  ServeInput out{.chunk = chunk};
  if (rest.empty()) return out;
  out.control = static_cast<std::uint8_t>(rest.front());
  out.client = rest.substr(1);
  return out;
}

// With eight replies the remainder is taken by nine: 0 to 7 pick a reply and 8 is a dial that
// fails. Then it wraps, so 9 is the silent upstream again and 17 another failed dial.
UpstreamScript PickUpstream(std::uint8_t n) {
  const std::size_t pick = n % (kReplies.size() + 1);
  if (pick == kReplies.size()) return UpstreamScript{.fails = true};
  return UpstreamScript{.reply = kReplies[pick]};
}

// A clear top bit picks a scripted upstream. A set one lets the fuzzer write the reply itself,
// behind the first separator in the client's bytes; any later separator stays part of the reply.
// Without a separator all the bytes are the client's and the upstream keeps its defaults.
Exchange PickExchange(std::uint8_t control, std::string_view client) {
  if ((control & 0x80) == 0) return Exchange{.client = client, .upstream = PickUpstream(control)};
  const std::size_t at = client.find(kReplySeparator);
  if (at == std::string_view::npos) return Exchange{.client = client, .upstream = {}};
  return Exchange{.client = client.substr(0, at),
                  .upstream = {.reply = client.substr(at + kReplySeparator.size())}};
}

Served ServeOnce(inbound::Server::Kind kind, std::size_t chunk, std::string_view input,
                 const UpstreamScript& upstream) {
  Served served;
  // Declared after served and so destroyed before it: a connection still held by a leftover
  // handler then writes its results into a live object.
  asio::io_context ioc;
  {
    // The block ends this function's own hold on the server before the loop starts, so the serving
    // task runs on what it was handed, not on a local that happens to be alive.
    auto server = inbound::Server::New(ioc.get_executor());
    server->LANUser = kLANUser;
    server->LANPass = kLANPass;
    server->Log = [&served](std::string_view line) { served.lines.emplace_back(line); };
    // The lambda is not a coroutine itself; it passes its captures on by value. If it were one,
    // its body would reach the captures through the closure object, which would have to outlive
    // every suspension.
    server->DialOverride = [&served, upstream, chunk](std::string, std::string target) {
      return dialScripted(&served, upstream, chunk, std::move(target));
    };
    // As the accept path does: the client on a strand of its own.
    auto strand = asio::make_strand(ioc);
    auto client =
        std::make_unique<KeptConn>(strand, input, chunk, &served.written, &served.client_closed);
    asio::co_spawn(strand, inbound::Server::Serve(server, std::move(client), kind),
                   [&served](std::exception_ptr e) {
                     // An exception leaves through run_one_until below and is not taken for a
                     // normal end; finished is set only when the task returned.
                     if (e) std::rethrow_exception(e);
                     served.finished = true;
                   });
  }
  const auto until = std::chrono::steady_clock::now() + kBound;
  // run_one_until gives 0 when the time is up and also when no work is left. A task waiting for
  // something that nobody will complete thus fails at once, and only one kept alive by pending
  // work, such as a long timer, uses up the bound.
  while (!served.finished && ioc.run_one_until(until) != 0) {
  }
  Require(served.finished, "the serving task did not end once the client's stream had");
  // Whatever the task's end released (a cancelled timer, say) runs now, not after the bound.
  ioc.poll();
  return served;
}

// The rules common to both protocols. Conditions of the form "!a || b" read as "if a then b", so
// the one on closing the upstream says nothing when no dial succeeded.
void CheckServed(const Served& served) {
  Require(served.finished, "the serving task ended");
  // The flag is set by Close alone. A client connection that is merely destroyed does not pass.
  Require(served.client_closed, "the client is closed on the way out");
  Require(served.dials.size() <= 1, "one dial at most");
  Require(!served.dialled || served.upstream_closed, "a dialled connection is closed");
  Require(served.dialled || served.upstream_got.empty(), "nothing goes upstream without a dial");
  Require(served.lines.size() <= 1, "one log line at most per connection");
}

// Takes the server's replies off the front of w in protocol order: 2 bytes for the method, 2 for
// the credentials if auth is set, 10 for the request. If w runs out before a stage, the server
// stopped there and must not have dialled.
void CheckSocks(const Served& served, std::string_view input, const UpstreamScript& upstream,
                bool auth) {
  CheckServed(served);
  std::string_view w = served.written;
  auto ends_without_dial = [&](const char* what) { Require(served.dials.empty(), what); };
  if (w.empty()) return ends_without_dial("no dial before the method reply");
  // The lengths are given because the replies contain NUL bytes: a view made from the bare literal
  // "\x05\x00" would stop after one byte.
  Require(w.starts_with(auth ? std::string_view("\x05\x02", 2) : std::string_view("\x05\x00", 2)),
          "the method reply names the port's one method");
  w.remove_prefix(2);
  if (auth) {
    if (w.empty()) return ends_without_dial("no dial before the credentials are answered");
    const std::string_view refused("\x01\x01", 2);
    const std::string_view accepted("\x01\x00", 2);
    // Compares all that is left, so bytes written after a refusal do not match here and fail the
    // next check.
    if (w == refused) return ends_without_dial("no dial after wrong credentials");
    Require(w.starts_with(accepted), "the credentials are answered accepted or refused");
    // Holds in one direction only: acceptance needs the right credentials somewhere in the input,
    // but finding them there does not oblige the server to accept.
    Require(Contains(input, kSocksCredentials), "credentials accepted only when they are right");
    w.remove_prefix(2);
  }
  if (w.empty()) return ends_without_dial("no dial before the request is answered");
  // Version, reply code, reserved byte, address type, four address bytes and two port bytes.
  Require(w.size() >= 10, "a whole reply");
  const std::string_view tail = w.substr(2);
  Require(w[0] == 0x05 && tail.substr(0, 8) == std::string_view("\x00\x01\0\0\0\0\0\0", 8),
          "the reply reports 0.0.0.0 port 0");
  const std::string_view rest = w.substr(10);
  switch (w[1]) {
    case 0x00:
      Require(served.dialled, "success only after a dial");
      Require(rest == upstream.reply, "the upstream's bytes reach the client unchanged");
      // The handshake comes first in the input, so what went upstream must be its tail. An empty
      // string passes too, as when the client sent nothing after its request.
      Require(input.ends_with(served.upstream_got), "the client's bytes reach the upstream");
      Require(served.lines.empty(), "a relay logs nothing here");
      break;
    case 0x01:
      Require(served.dials.size() == 1 && !served.dialled, "general failure after a failed dial");
      Require(rest.empty(), "nothing after a failure");
      // The count is tested before dials[0] and lines[0] are read; Require does not return on
      // failure, so neither index can be out of range.
      Require(
          served.lines.size() == 1 &&
              served.lines[0] == LogText("socks dial fail " + served.dials[0] + ": no outbound"),
          "a failed dial logs its line");
      break;
    case 0x07:
      Require(served.dials.empty(), "no dial for an unsupported command");
      Require(rest.empty(), "nothing after a refusal");
      break;
    default:
      Require(false, "a known reply code");
  }
}

namespace {

// Whether the head of an HTTP message has a field named `name`, in any case.
bool hasField(std::string_view message, std::string_view name) {
  std::string_view head = message.substr(0, message.find("\r\n\r\n"));
  // Starts at the first CRLF, so the start line is never taken for a field.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, name.size() + 1);
    // Near the end of the head substr may return fewer bytes than asked for; the size test drops
    // those before the name is compared.
    if (line.size() != name.size() + 1 || line.back() != ':') continue;
    if (boost::beast::iequals(line.substr(0, name.size()), name)) return true;
  }
  return false;
}

// The framing fields of one head and what its start line says.
struct HeadFields {
  std::vector<std::string_view> codings;  // Transfer-Encoding values
  std::vector<std::string_view> lengths;  // Content-Length values
  bool close = false;                     // a Connection field names close
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The head at the start of `message` (through its empty line), which must be whole, taken off
// `message`.
std::string_view takeHead(std::string_view& message) {
  const std::size_t end = message.find("\r\n\r\n");
  Require(end != std::string_view::npos, "a forwarded head is whole");
  const std::string_view head = message.substr(0, end + 4);
  message.remove_prefix(end + 4);
  return head;
}

HeadFields fieldsOf(std::string_view head) {
  HeadFields f;
  // Needs a head from takeHead, which ends in an empty line, so each search for CRLF succeeds. In
  // a head without fields this leaves just "\r\n" and the loop does not run.
  std::string_view lines = head.substr(head.find("\r\n") + 2);
  while (!lines.starts_with("\r\n")) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    Require(!line.empty() && line.front() != ' ' && line.front() != '\t',
            "no field is folded over lines");
    const std::size_t colon = line.find(':');
    Require(colon != std::string_view::npos, "a field line has a colon");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimOWS(line.substr(colon + 1));
    // Values are collected, not overwritten, so that checkFraming can see a repeated field.
    if (boost::beast::iequals(name, "Transfer-Encoding")) f.codings.push_back(value);
    if (boost::beast::iequals(name, "Content-Length")) f.lengths.push_back(value);
    if (boost::beast::iequals(name, "Connection"))
      f.close = f.close || boost::beast::iequals(value, "close");
  }
  return f;
}

// Checks `body`, all that follows a head, against the head's framing: one framing at most, a
// body that keeps to it and nothing behind the message. A body may be cut short (the exchange
// failed), never longer. `none` is what a message without framing may have: nothing (a request,
// or a response that has no body) or anything up to the close.
void checkFraming(const HeadFields& f, std::string_view body, bool until_close) {
  // Counts both kinds together: two Content-Length fields fail even with equal values, since
  // readers could otherwise disagree on where the message ends.
  Require(f.codings.size() + f.lengths.size() <= 1, "one framing field at most");
  if (!f.lengths.empty()) {
    const std::string_view n = f.lengths.front();
    // At most 18 digits, which fit in 64 bits, so stoull below cannot throw.
    Require(!n.empty() && n.size() < 19 && n.find_first_not_of("0123456789") == n.npos,
            "a length is one decimal number");
    Require(body.size() <= std::stoull(std::string(n)), "no more body than its length");
    return;
  }
  if (f.codings.empty()) {
    Require(until_close || body.empty(), "no body without framing");
    return;
  }
  const std::string_view codings = f.codings.front();
  // Only the last coding matters for framing: "gzip, chunked" gives "chunked" after trimming, and
  // a value without a comma is taken whole.
  const std::size_t comma = codings.rfind(',');
  Require(boost::beast::iequals(
              trimOWS(comma == codings.npos ? codings : codings.substr(comma + 1)), "chunked"),
          "the last coding is chunked");
  // Each pass takes a size line, its data and the closing CRLF. For "5\r\nhello\r\n0\r\n\r\n" the
  // first pass removes "5\r\nhello\r\n"; the second reads size 0 and finds the empty line that
  // ends the trailers.
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return;  // cut short
    const std::string_view line = body.substr(0, eol);
    // Drops a chunk extension: "5;x=y" leaves "5".
    const std::string_view digits = line.substr(0, line.find(';'));
    Require(!digits.empty() && digits.size() <= 15 &&
                digits.find_first_not_of("0123456789abcdefABCDEF") == digits.npos,
            "a chunk size is hexadecimal");
    const std::size_t size = std::stoull(std::string(digits), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) {
      for (;;) {  // the trailer section, then nothing
        const std::size_t end = body.find("\r\n");
        if (end == std::string_view::npos) return;
        body.remove_prefix(end + 2);
        // An empty line ends the trailers; lines before it are skipped unread.
        if (end == 0) {
          Require(body.empty(), "nothing behind the last chunk");
          return;
        }
      }
    }
    if (body.size() < size) return;
    body.remove_prefix(size);
    // The test is turned round so that a body cut short passes: nothing, "\r" and "\r\n" are all
    // prefixes of CRLF, while "\rX" is not.
    Require(std::string_view("\r\n").starts_with(body.substr(0, 2)), "chunk data ends with CRLF");
    if (body.size() < 2) return;
    body.remove_prefix(2);
  }
}

// What reached the origin: one request with one framing that its body keeps to.
void checkForwardedRequest(std::string_view got) {
  // A dial may succeed without any request being sent on it, so an empty string is allowed.
  if (got.empty()) return;
  const std::string_view head = takeHead(got);
  checkFraming(fieldsOf(head), got, false);
}

// What reached the client: interim responses, each a bare head, then one final response with
// one framing that its body keeps to; a body that runs until the close says so (HTTP/1.1).
void checkRelayedResponse(std::string_view written, bool head_request) {
  // Leaves the loop without complaint when the bytes run out, so no response at all, or interim
  // ones alone, is accepted from a failed exchange.
  while (!written.empty()) {
    const std::string_view head = takeHead(written);
    Require(head.size() >= 12 && head.starts_with("HTTP/"), "a status line");
    // "HTTP/1.1 " is 9 bytes long, so the code sits at 9 to 11, which the size check above
    // guarantees to exist.
    const std::string_view code = head.substr(9, 3);
    // 101 counts as final, because no further response follows it.
    const bool interim = code.starts_with('1') && code != "101";
    const HeadFields f = fieldsOf(head);
    if (interim) {
      Require(f.codings.empty() && f.lengths.empty(), "an interim response has no framing");
      continue;
    }
    const bool no_body = head_request || code.starts_with('1') || code == "204" || code == "304";
    if (no_body) {
      // A length may still be announced without a body: the answer to HEAD can say Content-Length:
      // 5 and must then send nothing.
      Require(f.codings.size() + f.lengths.size() <= 1, "one framing field at most");
      Require(written.empty(), "nothing behind a response without a body");
      return;
    }
    const bool until_close = f.codings.empty() && f.lengths.empty();
    // Before HTTP/1.1 a connection ends after its response unless it says otherwise.
    Require(!until_close || f.close || head.substr(5, 3) < "1.1",
            "a response that runs until the close says so");
    checkFraming(f, written, until_close);
    return;
  }
}

}  // namespace

// Sorts the run into one of four outcomes, each with its own rules: no dial, a failed dial, a
// tunnel (the output starts with the established reply) or a forwarded request.
void CheckHTTP(const Served& served, std::string_view input, const UpstreamScript& upstream,
               bool auth) {
  CheckServed(served);
  const std::string_view w = served.written;
  if (served.dials.empty()) {
    Require(
        w.empty() || w == inbound::kReplyBadRequest || (auth && w == inbound::kReplyAuthRequired),
        "without a dial only the fixed replies");
    Require(served.lines.empty(), "nothing logged without a dial");
    // With auth set, a bad-request reply to a client without the right credentials would mean that
    // its request was judged before they were asked for.
    Require(!auth || w != inbound::kReplyBadRequest || Contains(input, kBasicCredentials),
            "a request is judged only after the right credentials");
    return;
  }
  Require(!auth || Contains(input, kBasicCredentials), "a dial only after the right credentials");
  if (!served.dialled) {
    Require(w == inbound::kReplyBadGateway, "502 after a failed dial");
    // The two texts belong to the two ways to dial, a CONNECT and a forwarded request; either is
    // accepted, as the outcome does not show which it was.
    Require(
        served.lines.size() == 1 &&
            (served.lines[0] == LogText("http CONNECT fail " + served.dials[0] + ": no outbound") ||
             served.lines[0] == LogText("http proxy fail " + served.dials[0] + ": no outbound")),
        "a failed dial logs its line");
    return;
  }
  Require(served.lines.empty(), "a dial that worked logs nothing here");
  if (w.starts_with(inbound::kReplyEstablished)) {
    Require(w.substr(inbound::kReplyEstablished.size()) == upstream.reply,
            "the tunnel's bytes reach the client unchanged");
    Require(input.ends_with(served.upstream_got), "the client's bytes reach the tunnel in order");
    return;
  }
  // Forwarded: one request in origin form, without what was meant for the proxy.
  const std::string_view got = served.upstream_got;
  if (!got.empty()) {
    const std::string_view line = got.substr(0, got.find("\r\n"));
    // " HTTP/1.1" is 9 bytes, so the first space must come before the one that opens it. "GET /
    // HTTP/1.1" has 3 < 5 and passes; "GET HTTP/1.1" has 3 against 3 and fails for want of a
    // target.
    Require(line.ends_with(" HTTP/1.1") && line.find(' ') < line.size() - 9,
            "the request line is method, target, HTTP/1.1");
    Require(!hasField(got, "proxy-authorization") && !hasField(got, "proxy-connection"),
            "no proxy credentials or settings go upstream");
  }
  // The server's own version stays (HTTP/1.0, or any single digits the server wrote).
  Require(w.empty() || w.starts_with("HTTP/"), "a response or nothing goes back");
  checkForwardedRequest(got);
  // Whether the response may have a body depends on the request as forwarded, not on the client's
  // raw input.
  checkRelayedResponse(w, got.starts_with("HEAD "));
}

}  // namespace larchmoor::fuzz
