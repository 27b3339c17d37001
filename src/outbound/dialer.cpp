#include "outbound/dialer.hpp"

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

#include "base/text.hpp"
#include "conn/roots.hpp"
#include "conn/tcp_conn.hpp"
#include "conn/tls_conn.hpp"
#include "outbound/platform.hpp"
#include "outbound/tcp_dial.hpp"
#include "outbound/tls_settings.hpp"
#include "outbound/tun_conn.hpp"

namespace larchmoor::outbound {
namespace {

constexpr std::size_t kReplyBuffer = 4096;
constexpr std::size_t kMaxLine = 8 << 10;
constexpr std::size_t kMaxHead = 64 << 10;

// Bytes that would change the request itself: a target with them is refused rather than
// sent, so that no client can add lines to the request that carries our credentials.
bool validTarget(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(),
                                         [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// The server's port as dialled: the configured one, 443 when none is.
std::string serverPort(const config::Server& server) {
  return std::to_string(server.Port > 0 ? server.Port : 443);
}

// What every failure on the way to the server begins with, so that a client's failure line
// tells the server's fault from the target's: "upstream proxy.test:443: ".
std::string upstreamWhere(const config::Server* server) {
  if (server == nullptr) return "upstream: ";
  return "upstream " + JoinHostPort(server->Host, serverPort(*server)) + ": ";
}

// The response reader: a 4096-byte buffer over the connection, read line by line.
class ReplyReader {
 public:
  ReplyReader(conn::StreamConn& upstream, std::size_t* received)
      : upstream_(upstream), received_(received), buf_(new char[kReplyBuffer]) {}

  // One line with its LF. At the end of the stream before an LF: eof.
  awaitable<Result<std::string>> readLine() {
    std::string line;
    for (;;) {
      const char* start = buf_.get() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      const std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : end_ - begin_;
      line.append(start, take);
      begin_ += take;
      head_ += take;
      if (line.size() > kMaxLine)
        co_return std::unexpected(Error("proxy CONNECT: response line longer than 8192 bytes"));
      if (head_ > kMaxHead)
        co_return std::unexpected(Error("proxy CONNECT: response head longer than 65536 bytes"));
      if (lf) co_return line;
      begin_ = end_ = 0;
      auto [ec, n] = co_await upstream_.async_read_some(asio::buffer(buf_.get(), kReplyBuffer),
                                                        use_nothrow_awaitable);
      if (received_) *received_ += n;
      end_ = n;
      if (ec && n == 0) co_return std::unexpected(Error::FromCode(ec));
    }
  }

  // What the buffer holds beyond what has been read through it.
  std::string rest() const { return std::string(buf_.get() + begin_, end_ - begin_); }

 private:
  conn::StreamConn& upstream_;
  std::size_t* received_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t head_ = 0;
};

// Errors that show a connection the server had already given up: nothing came back at all.
bool deadBeforeReply(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated;
}

struct Exchange {
  Result<ConnectReply> reply;
  bool retryable = false;  // failed on a connection that showed no sign of life
  // Failed on the server's own answer (a refusal, a malformed head) rather than on the
  // connection: it would say the same on any other connection.
  bool answered = false;
};

// `*received` counts the bytes of the answer as they come. Failures begin with
// upstreamWhere(server), made only then: a tunnel that opens pays nothing for it.
awaitable<Exchange> exchange(conn::StreamConn& upstream, const std::string& request,
                             Clock::time_point deadline, std::size_t* received,
                             const config::Server* server) {
  upstream.SetDeadline(deadline);
  auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(request), use_nothrow_awaitable);
  if (ec) {
    co_return Exchange{std::unexpected(Error::Wrap(upstreamWhere(server), StepError("write", ec))),
                       deadBeforeReply(ec)};
  }
  Result<ConnectReply> reply = co_await readConnectReply(upstream, received);
  if (!reply) {
    const error_code failed = reply.error().code();
    const bool retryable = *received == 0 && deadBeforeReply(failed);
    // A code is the connection's failure; the server's own answer ("proxy CONNECT: ...")
    // has none.
    Error error = failed ? Error::Wrap("read: ", std::move(reply.error())) : reply.error();
    co_return Exchange{std::unexpected(Error::Wrap(upstreamWhere(server), std::move(error))),
                       retryable, !failed};
  }
  upstream.SetDeadline(Clock::time_point{});
  co_return Exchange{std::move(reply)};
}

// What a task threw, as a failure: a system error keeps its code.
Error thrownError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return Error::FromCode(x.code());
  } catch (...) {
    return Error(ExceptionText(std::current_exception()));
  }
}

// One CONNECT exchange of a race: on the pooled connection, or on one it dials itself.
struct Attempt {
  conn::StreamConn* conn = nullptr;  // its connection, while the exchange is under way
  std::size_t received = 0;          // bytes of the answer so far
  asio::cancellation_signal stop;    // ends its dial
  bool started = false;
  bool done = false;
  Exchange outcome;
  conn::ConnPtr upstream;  // the connection, once the server accepted
};

// Shared by the race and its two attempts, all on the caller's executor.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : changed(ex, Clock::time_point::max()) {}
  asio::steady_timer changed;  // a wait on it ends when an attempt ends
  Attempt pooled;
  Attempt fresh;
};

// `attempt` lives in a Race that the task's completion holds.
awaitable<void> runAttempt(Dialer* dialer, Attempt* attempt, conn::ConnPtr upstream,
                           std::string request, Clock::time_point deadline) {
  if (!upstream) {
    Result<conn::ConnPtr> dialed = co_await dialer->dialUpstream(deadline);
    if (!dialed) {
      attempt->outcome.reply = std::unexpected(dialed.error());
      co_return;
    }
    upstream = std::move(*dialed);
  }
  attempt->conn = upstream.get();
  attempt->outcome =
      co_await exchange(*upstream, request, deadline, &attempt->received, dialer->server());
  attempt->conn = nullptr;
  if (attempt->outcome.reply) {
    attempt->upstream = std::move(upstream);
  } else {
    upstream->Close();
  }
}

void startAttempt(Dialer* dialer, const std::shared_ptr<Race>& race, Attempt& attempt,
                  conn::ConnPtr upstream, const std::string& request, Clock::time_point deadline) {
  attempt.started = true;
  auto done = [race, attempt = &attempt](std::exception_ptr e) {
    // A stopped dial may end by throwing operation_aborted; whatever it owned is closed.
    if (e) attempt->outcome = Exchange{std::unexpected(thrownError(e))};
    attempt->conn = nullptr;
    attempt->done = true;
    race->changed.cancel();
  };
  asio::co_spawn(race->changed.get_executor(),
                 runAttempt(dialer, &attempt, std::move(upstream), request, deadline),
                 asio::bind_cancellation_slot(attempt.stop.slot(), std::move(done)));
}

// The pool's dial function; holds the dialer only while it dials.
awaitable<Result<conn::ConnPtr>> dialThrough(std::weak_ptr<Dialer> weak,
                                             Clock::time_point deadline) {
  auto dialer = weak.lock();
  if (!dialer) co_return std::unexpected(Error("no active server"));
  co_return co_await dialer->dialUpstream(deadline);
}

}  // namespace

std::shared_ptr<Dialer> NewDialer(asio::any_io_executor executor, const config::Server* server,
                                  int pool_size, bool insecure, stats::Recorder* stats) {
  const bool insec = insecure || (server != nullptr && server->AllowInsecure);
  std::shared_ptr<Dialer> dialer(new Dialer(server, insec, stats));
  std::weak_ptr<Dialer> weak = dialer;
  dialer->pool_ = NewPool(std::move(executor), pool_size, [weak](Clock::time_point deadline) {
    return dialThrough(weak, deadline);
  });
  return dialer;
}

void ReloadSystemRoots() { conn::ReloadSystemTrust(); }

Dialer::~Dialer() {
  if (pool_) pool_->Close();
}

void Dialer::Close() { pool_->Close(); }

awaitable<Result<conn::ConnPtr>> Dialer::dialUpstream(Clock::time_point deadline) {
  if (server_ == nullptr || server_->Host.empty())
    co_return std::unexpected(Error("no active server"));
  // Named first: GCC 12 frees a temporary string made inside a co_await expression twice.
  HostPort address{server_->Host, serverPort(*server_)};
  Result<tcp::socket> socket = co_await dialTCP(deadline, std::move(address));
  if (!socket) co_return std::unexpected(Error::Wrap(upstreamWhere(server_), socket.error()));
  if (AsciiLower(server_->Scheme) == "http")
    co_return std::make_unique<conn::TcpConn>(std::move(*socket));
  co_return co_await startTLS(std::move(*socket), deadline);
}

awaitable<Result<conn::ConnPtr>> Dialer::startTLS(tcp::socket socket, Clock::time_point deadline) {
  auto tls = std::make_unique<conn::TlsConn>(
      std::move(socket), insec_ ? InsecureTlsSettings() : VerifyingTlsSettings());
  if (Result<> identity = conn::SetServerIdentity(tls->native_handle(), server_->Host, !insec_);
      !identity) {
    tls->Close();
    co_return std::unexpected(Error::Wrap(upstreamWhere(server_), identity.error()));
  }
  tls->SetDeadline(deadline);
  if (error_code ec = co_await tls->Handshake()) {
    Error failed = conn::HandshakeError(tls->native_handle(), ec);
    tls->Close();
    co_return std::unexpected(
        Error::Wrap(upstreamWhere(server_), Error::Wrap("tls handshake: ", std::move(failed))));
  }
  tls->SetDeadline(Clock::time_point{});
  co_return tls;
}

awaitable<Result<conn::ConnPtr>> Dialer::Connect(Clock::time_point deadline, std::string target) {
  if (!validTarget(target)) co_return std::unexpected(Error("proxy CONNECT: invalid target"));
  std::string request = connectRequest(target, server_);
  bool from_idle = false;
  Result<conn::ConnPtr> upstream = co_await pool_->Get(deadline, &from_idle);
  if (!upstream) co_return std::unexpected(upstream.error());
  if (from_idle) {
    // A task of its own that ignores cancellation: it always waits for both attempts.
    co_return co_await asio::co_spawn(co_await asio::this_coro::executor,
                                      raceFrom(std::move(*upstream), std::move(request), deadline),
                                      asio::use_awaitable);
  }
  // A connection dialled just now has nothing to race against.
  std::size_t received = 0;
  Exchange result = co_await exchange(**upstream, request, deadline, &received, server_);
  if (!result.reply) {
    (*upstream)->Close();
    co_return std::unexpected(result.reply.error());
  }
  co_return std::make_unique<tunConn>(std::move(*upstream), std::move(result.reply->early), stats_);
}

awaitable<Result<conn::ConnPtr>> Dialer::raceFrom(conn::ConnPtr pooled, std::string request,
                                                  Clock::time_point deadline) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  Attempt& p = race->pooled;
  Attempt& f = race->fresh;
  startAttempt(this, race, p, std::move(pooled), request, deadline);
  const Clock::time_point race_at = Clock::now() + kRaceDelay;
  Attempt* winner = nullptr;
  Attempt* last_word = nullptr;  // whose failure is reported
  for (;;) {
    if (p.done && p.outcome.reply) winner = &p;
    if (f.done && f.outcome.reply) winner = &f;
    if (winner) break;
    // The server's answer on either connection is its answer to this request.
    if (p.done && p.outcome.answered) last_word = &p;
    if (f.done && f.outcome.answered) last_word = &f;
    if (last_word) break;
    if (!f.started) {
      if (p.done) {
        // Closed while it sat in the pool: that says nothing about the server now, so it
        // gets one connection of our own. Any other failure stands.
        if (!p.outcome.retryable) {
          last_word = &p;
          break;
        }
        startAttempt(this, race, f, nullptr, request, deadline);
      } else if (p.received == 0 && Clock::now() >= race_at) {
        // Silent: a connection that died without a word (a sleep, a network change, a hung
        // server) would hold the request until the deadline.
        startAttempt(this, race, f, nullptr, request, deadline);
      }
    }
    // A failure of one connection lets the other go on; when both fail, the fresh one tells
    // what the server does now.
    if (p.done && f.done) {
      last_word = &f;
      break;
    }
    race->changed.expires_at(!f.started && p.received == 0 ? race_at : Clock::time_point::max());
    co_await race->changed.async_wait(use_nothrow_awaitable);
  }
  // The other attempt ends now: its connection is closed (which ends its exchange), its dial
  // is cancelled. Nothing is left behind when this returns.
  for (Attempt* a : {&p, &f}) {
    if (!a->started || a->done) continue;
    if (a->conn) {
      a->conn->Close();
    } else {
      a->stop.emit(asio::cancellation_type::terminal);
    }
  }
  race->changed.expires_at(Clock::time_point::max());
  while ((p.started && !p.done) || (f.started && !f.done))
    co_await race->changed.async_wait(use_nothrow_awaitable);
  for (Attempt* a : {&p, &f}) {
    if (a != winner && a->upstream) a->upstream->Close();
  }
  if (!winner) co_return std::unexpected(last_word->outcome.reply.error());
  co_return std::make_unique<tunConn>(std::move(winner->upstream),
                                      std::move(winner->outcome.reply->early), stats_);
}

awaitable<Result<conn::ConnPtr>> DialDirect(Clock::time_point deadline, std::string address,
                                            AddressFilter allowed) {
  Result<HostPort> parts = ParseAddress(address);
  if (!parts) co_return std::unexpected(parts.error());
  Result<tcp::socket> socket = co_await dialTCP(deadline, std::move(*parts), allowed);
  if (!socket) co_return std::unexpected(socket.error());
  co_return std::make_unique<conn::TcpConn>(std::move(*socket));
}

std::string basic(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  return EncodeBase64(pair);
}

std::string connectRequest(std::string_view target, const config::Server* server) {
  std::string request;
  request.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(target).append("\r\n");
  if (server != nullptr && !server->Username.empty())
    request.append("Proxy-Authorization: Basic ")
        .append(basic(server->Username, server->Password))
        .append("\r\n");
  request.append("Proxy-Connection: Keep-Alive\r\n\r\n");
  return request;
}

awaitable<Result<ConnectReply>> readConnectReply(conn::StreamConn& upstream,
                                                 std::size_t* received) {
  ReplyReader reader(upstream, received);
  Result<std::string> status = co_await reader.readLine();
  if (!status) co_return std::unexpected(status.error());
  if (status->find(" 200") == std::string::npos) {
    // The rest of a refusal is not waited for: servers keep the connection open behind a
    // short error page, and the connection is closed next anyway.
    co_return std::unexpected(Error("proxy CONNECT: " + std::string(TrimSpace(*status))));
  }
  for (;;) {
    Result<std::string> line = co_await reader.readLine();
    if (!line) co_return std::unexpected(line.error());
    if (*line == "\r\n" || *line == "\n") break;
  }
  co_return ConnectReply{reader.rest()};
}

}  // namespace larchmoor::outbound
