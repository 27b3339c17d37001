#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "conn/stream_conn.hpp"
#include "outbound/pool.hpp"
#include "outbound/tcp_dial.hpp"
#include "stats/recorder.hpp"

namespace larchmoor::outbound {

// How long a connection taken from the pool may stay silent after the CONNECT request before
// a fresh connection is dialled beside it: several round trips to a distant server, far below
// the dial limit that a dead connection would otherwise cost.
inline constexpr std::chrono::milliseconds kRaceDelay{1500};

// Opens the tunnels through the active upstream server: a TLS (or, for scheme "http", plain
// TCP) connection, usually taken ready from the warm pool, then an HTTP CONNECT exchange with
// Basic credentials. One per running application.
//
// Thread-safe: the settings do not change after NewDialer, and Connect may run in any number
// of tasks at once. The server record and the recorder belong to the application and must
// outlive every use of the dialer (the pool's fill task included, which the application's
// io_context ends).
class Dialer {
 public:
  // Closes the pool, so that its fill task stops once the dialer is gone.
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Opens a tunnel to target ("host:port", an IPv6 host in brackets, exactly as it goes into
  // the request line) and returns it as a tunConn that counts its payload into the recorder.
  // The whole call is bounded by the deadline (Clock::time_point{}: only the connect limit
  // bounds it). Errors: "no active server"; "proxy CONNECT: invalid target"; otherwise the
  // server is named first, "upstream <host>:<port>: ", then what failed: the dial (as
  // dialUpstream says), "write: " or "read: " and the system's message, or "proxy CONNECT: " and
  // the server's status line when it refuses. System failures keep their code.
  //
  // A connection taken from the pool is raced: when it has given no byte of its answer within
  // kRaceDelay (1.5 s), a fresh connection is dialled beside it and sent the same request, and
  // the first that is accepted becomes the tunnel. One that ends (end of stream, reset) before
  // any byte of the answer is replaced by a fresh one at once; any other failure of it, before
  // a fresh one was started, is the result. A refusal (or a malformed answer) on either
  // connection is final, since the server would give it on any connection; a failure of one
  // connection lets the other go on, and when both fail the fresh one's error is returned. A
  // connection Get dialled itself is not raced. Every connection that does not become the
  // tunnel is closed, and every dial ended, before Connect returns.
  awaitable<Result<conn::ConnPtr>> Connect(Clock::time_point deadline, std::string target);

  // Closes the pool; Connect keeps working, opening a fresh connection each time. Tunnels
  // already handed out are not touched.
  void Close();

  const config::Server* server() const { return server_; }
  bool insecure() const { return insec_; }
  Pool& pool() { return *pool_; }

  // Opens one connection to the server, bounded by the deadline: the pool's dial function.
  // Plain TCP when the server's scheme is "http" in any letter case, else TLS, whose
  // certificate is verified against the system's trust and the server's host (see
  // conn::UseSystemTrust and conn::SetServerIdentity; an IPv6 zone is not part of the check)
  // unless verification is off; a host that cannot be checked fails the dial before the
  // handshake, a port outside 1-65535 before any lookup. Failures other than "no active
  // server" begin with "upstream <host>:<port>: ", followed by the TCP dial's error
  // ("dial tcp 192.0.2.1:443: connect: ...", "lookup <host>: ...") or "tls handshake: " and
  // the TLS error. The TLS settings record is the one shared by every connection with the
  // same verification setting (VerifyingTlsSettings, InsecureTlsSettings); nothing of a
  // session is kept on it, so each connection makes a full handshake.
  awaitable<Result<conn::ConnPtr>> dialUpstream(Clock::time_point deadline);

 private:
  friend std::shared_ptr<Dialer> NewDialer(asio::any_io_executor, const config::Server*, int, bool,
                                           stats::Recorder*);
  Dialer(const config::Server* server, bool insec, stats::Recorder* stats)
      : server_(server), insec_(insec), stats_(stats) {}
  // The TLS client of dialUpstream over a connected socket, bounded by the deadline.
  awaitable<Result<conn::ConnPtr>> startTLS(tcp::socket socket, Clock::time_point deadline);
  // The race of Connect for a connection taken from the pool.
  awaitable<Result<conn::ConnPtr>> raceFrom(conn::ConnPtr pooled, std::string request,
                                            Clock::time_point deadline);

  const config::Server* const server_;  // may be null
  const bool insec_;
  std::shared_ptr<Pool> pool_;
  stats::Recorder* const stats_;  // may be null: nothing is counted
};

// A dialer for `server` (null: none active, every Connect fails with "no active server") whose
// pool keeps `pool_size` idle connections (at least 1) and starts filling at once on
// `executor`. Certificates are not verified when `insecure` or the server's AllowInsecure is
// set. `stats` may be null. Never fails.
std::shared_ptr<Dialer> NewDialer(asio::any_io_executor executor, const config::Server* server,
                                  int pool_size, bool insecure, stats::Recorder* stats);

// A plain TCP connection to address ("host:port", an IPv6 host in brackets), bounded by the
// deadline and by the 12-second connect limit, keep-alive on, Nagle's algorithm off. Not
// wrapped, not counted. Only addresses that `allowed` (if given) lets through are connected to;
// when it refuses every one, the error's code() is AddressNotAllowed(). Errors name where the
// dial failed (dialTCP): "dial tcp 192.0.2.1:80: connect: Connection refused".
awaitable<Result<conn::ConnPtr>> DialDirect(Clock::time_point deadline, std::string address,
                                            AddressFilter allowed = nullptr);

// Makes the next TLS dial read the system's trust again instead of using what was read before
// (conn::ReloadSystemTrust; on Linux a change of SSL_CERT_FILE or SSL_CERT_DIR does so by
// itself). For a root store that changed while the process runs.
void ReloadSystemRoots();

// The credentials of a Basic authorization: Base64 (RFC 4648, standard alphabet, padded) of
// user ":" password.
std::string basic(std::string_view user, std::string_view password);

// The CONNECT request for target, with credentials when the server has a user name.
std::string connectRequest(std::string_view target, const config::Server* server);

// What came back for a CONNECT request that the server accepted: the payload bytes that
// arrived behind the response head, to be read before anything else.
struct ConnectReply {
  std::string early;
};

// Reads the response head of a CONNECT request through a 4096-byte buffer: a status line that
// contains " 200" accepts (version and reason are not parsed, CR LF or bare LF end the lines),
// anything else refuses with "proxy CONNECT: " and the trimmed status line, after discarding
// whatever the buffer already holds of the rest. A line over 8 KiB or a head over 64 KiB
// fails. Read errors come back unchanged. `*received` (if given) counts the bytes read. Does
// not close `upstream`.
awaitable<Result<ConnectReply>> readConnectReply(conn::StreamConn& upstream,
                                                 std::size_t* received = nullptr);

}  // namespace larchmoor::outbound
