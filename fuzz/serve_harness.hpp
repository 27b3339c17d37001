#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inbound/server.hpp"

namespace larchmoor::fuzz {

// The credentials of the LAN port in every harness, and their forms on the wire.
inline constexpr std::string_view kLANUser = "alice";
inline constexpr std::string_view kLANPass = "s3cret";
inline constexpr std::string_view kSocksCredentials =
    "\x05"
    "alice"
    "\x06"
    "s3cret";
inline constexpr std::string_view kBasicCredentials = "YWxpY2U6czNjcmV0";

// What the connection that a dial hands out does: fail at once with "no outbound", or send
// `reply` and then end its stream.
struct UpstreamScript {
  bool fails = false;
  std::string_view reply;
};

// The upstream behaviours an input picks from by number (any number: taken modulo the count).
// Replies a forwarding handler has to cope with: framed by length, chunked, by the end of
// the stream, interim answers before the real one (nine of them), no body,
// no HTTP at all.
UpstreamScript PickUpstream(std::uint8_t n);

// The bytes that part what a client sends from what the dialled connection answers when the
// input carries both (PickExchange).
inline constexpr std::string_view kReplySeparator = "\n=reply=\n";

// The client's bytes and the upstream's script of one input of the HTTP targets. A control byte
// with its high bit set takes the upstream's reply from the input, so that framing faults on
// the way back are found as well as those on the way there: the reply is what follows the
// first kReplySeparator in `client`, which ends there (an empty reply without one). Otherwise
// PickUpstream picks it.
struct Exchange {
  std::string_view client;
  UpstreamScript upstream;
};
Exchange PickExchange(std::uint8_t control, std::string_view client);

// How one client connection went, as the harness saw it after the task ended.
struct Served {
  bool finished = false;           // the serving task ended within the bound
  std::string written;             // what the server sent to the client
  bool client_closed = false;      // whether the server closed the client
  std::vector<std::string> dials;  // the targets it asked for
  bool dialled = false;            // a dial handed out a connection
  std::string upstream_got;        // what it wrote to that connection
  bool upstream_closed = false;
  std::vector<std::string> lines;  // what it logged
};

// Serves `input` as everything one client sends to a port of `kind` (then the end of the
// stream), in reads of at most `chunk` bytes, on a fresh Server whose LAN credentials are
// kLANUser and kLANPass and whose dials follow `upstream`. Touches no network and waits on no
// timer: the task ends when the input does. Aborts when the task is still running after a few
// seconds.
Served ServeOnce(inbound::Server::Kind kind, std::size_t chunk, std::string_view input,
                 const UpstreamScript& upstream);

// The checks every port passes whatever a client sends: the task ends, closes the client
// and whatever it dialled, dials at most once and logs at most one line. Aborts when one
// fails.
void CheckServed(const Served& served);

// The checks of a SOCKS5 exchange (with the user/password step when `auth`): the replies come
// in their order and form, a dial only after the right credentials, the dialled connection's
// bytes reach the client unchanged and the client's remaining bytes reach it.
void CheckSocks(const Served& served, std::string_view input, const UpstreamScript& upstream,
                bool auth);

// The checks of an HTTP proxy exchange (with Basic credentials demanded when `auth`): only
// the fixed replies before a dial, a dial only after the right credentials, a tunnel that
// loses nothing, and a forwarded request in origin form that carries nothing meant for the
// proxy. What is forwarded each way is read back with a strict parser of the harness's own:
// at most one framing field (one Transfer-Encoding ending in chunked, or one Content-Length of
// digits), a body that keeps to it (a chunked body well formed, no more bytes than a length)
// and nothing behind the message, so that no second message can hide in it; a request without
// framing has no body, and a response whose body runs until the close says so.
void CheckHTTP(const Served& served, std::string_view input, const UpstreamScript& upstream,
               bool auth);

// An input of the serving targets: the read size (first byte), a control byte (second) that
// the target gives its own meaning, and what the client sends (the rest).
struct ServeInput {
  std::size_t chunk = 1;
  std::uint8_t control = 0;
  std::string_view client;
};
ServeInput SplitServeInput(const std::uint8_t* data, std::size_t size);

// Whether `text` contains `part`.
inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Aborts with `what` on standard error unless `ok`.
void Require(bool ok, const char* what);

}  // namespace larchmoor::fuzz
