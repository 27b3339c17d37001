#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "conn/stream_conn.hpp"

namespace larchmoor::router {
class Engine;
}
namespace larchmoor::outbound {
class Dialer;
}

namespace larchmoor::inbound {

// The bounds of the exchanges before a relay starts. The defaults are the product's; tests
// shorten them.
struct Timeouts {
  // Greeting, authentication, request, dial and reply of a SOCKS5 client.
  std::chrono::milliseconds SOCKSHandshake{15'000};
  // Request head, dial and 200 reply of an HTTP client; in the forwarding branch also the
  // request body.
  std::chrono::milliseconds HTTPRequest{20'000};
  // The wait for the first byte on the LAN port, which decides the protocol.
  std::chrono::milliseconds LANFirstByte{20'000};
  // The wait for each response head of a forwarded request, from the moment the request has
  // been sent: long enough for an origin that computes its answer or holds a long poll, short
  // enough that a client which never gives up does not hold two descriptors for good.
  std::chrono::milliseconds HTTPResponseHead{120'000};
};

// The most LAN connections held at once whose credentials have not been accepted yet; one
// more is closed as soon as it is accepted. Each holds a descriptor until it authenticates or
// its handshake limits end it (the first byte within Timeouts::LANFirstByte, then the
// handler's own), so without a bound a peer that opens connections and says nothing takes every
// descriptor the process may have, and the loopback ports and the control port stop answering.
// 256 is far more than the devices of a home or an office open at once (a place is held only
// for the handshake, normally one round trip); the listener set lowers it further to a quarter
// of the process's descriptor limit, so that most of them stay for everything else.
inline constexpr std::size_t kLANUnauthenticatedMax = 256;

// The place that a LAN connection holds among those whose credentials have not been accepted
// yet: taken when its task starts, given back by Release once they are accepted, or when the
// task ends. Used on the connection's executor only; the count belongs to its Server.
class PendingAuth {
 public:
  explicit PendingAuth(std::atomic<std::size_t>& count) noexcept : count_(&count) {}
  ~PendingAuth() { Release(); }
  PendingAuth(const PendingAuth&) = delete;
  PendingAuth& operator=(const PendingAuth&) = delete;
  void Release() noexcept {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* count_;
};

// Where the ports of a listener set listen; a port without an address is not opened.
struct ListenAddrs {
  std::optional<tcp::endpoint> SocksAddr;
  std::optional<tcp::endpoint> HTTPAddr;
  std::optional<tcp::endpoint> LANAddr;
};

// The listener set: the SOCKS5 port and the HTTP proxy port on loopback without credentials,
// and the mixed LAN port that demands LANUser and LANPass and tells SOCKS5 from HTTP by the
// first byte. Each accepted connection is served by its own task, which decides the route,
// dials, relays and closes what it opened, on one executor from accept to close: its own
// strand, or the I/O thread that ClientExecutor chose for it.
//
// The addresses are given at construction. The owner fills the public fields, then calls Start
// once and Close at shutdown; the fields do not change after Start and are read without locks
// from every task. What Router and Dialer point to, and whatever Log refers to, must outlive
// every connection task.
//
// Owned by a shared_ptr (New; Start fails otherwise): the accept tasks and the connection tasks
// keep it alive, so it outlives them whatever the owner does.
class Server : public std::enable_shared_from_this<Server> {
 public:
  const ListenAddrs Listen;
  std::string LANUser;
  std::string LANPass;
  bool UDPEnabled = false;  // only a notice at Start: UDP is never relayed
  // The log sink, called from many tasks at once; absent: lines are dropped.
  std::function<void(std::string_view)> Log;
  const router::Engine* Router = nullptr;  // absent: everything goes DIRECT
  outbound::Dialer* Dialer = nullptr;      // absent: every PROXY route fails with "no outbound"
  Timeouts Limits;
  // The bound on LAN connections that have not authenticated yet (kLANUnauthenticatedMax);
  // a quarter of the descriptor limit when that is lower. Tests lower it.
  std::size_t LANUnauthenticatedMax = kLANUnauthenticatedMax;
  // Whether a LAN client's DIRECT dial may reach this machine's loopback (IsLoopbackTarget of
  // the address dialled, so also through a name). Never in the product: a service on
  // 127.0.0.1, the control port among them, trusts that only this machine reaches it; a LAN
  // client is then refused (SOCKS5 reply 0x02, HTTP 403). Only for tests whose LAN clients
  // relay to servers on loopback, the one address they have.
  bool LANReachesLoopback = false;
  // Opens the connection for a client's target (host, then "host:port") in place of the route
  // decision and the dial, which then log nothing. For harnesses that serve connections
  // without any network; the product leaves it empty.
  using DialFn =
      std::function<awaitable<Result<conn::ConnPtr>>(std::string host, std::string target)>;
  DialFn DialOverride;

  // Where each accepted client is served, from accept to close (its socket, its dial, its
  // relay and its timers): the executor of an io_context that one thread runs, so that the
  // connection needs no strand and never hops threads (IoThreads::Next hands them out in
  // turn). Called by the accept loops, from any thread. Empty: a new strand of the listeners'
  // executor for each client, whatever number of threads runs it.
  std::function<asio::any_io_executor()> ClientExecutor;

  // A listener set for the ports of `listen`, whose listeners run on executor, which should be
  // an io_context's own executor (not a strand); without ClientExecutor its connections run
  // there too, each on a strand of its own.
  static std::shared_ptr<Server> New(asio::any_io_executor executor, ListenAddrs listen = {});
  Server(asio::any_io_executor executor, ListenAddrs listen);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the SOCKS5, HTTP and LAN listeners that have an address, in that order, logs a line
  // for each ("SOCKS5 127.0.0.1:1080", an IPv6 address in brackets) and starts its accept task;
  // then logs the UDP notice when UDPEnabled. Errors: "socks listen: ", "http listen: ", "lan
  // listen: " and the cause; "局域网端口必须设置用户名和密码" for a LAN port without username or
  // password. Listeners opened before an error stay open until Close. Returns at once. Call once.
  Result<> Start();

  // Closes every listener; their accept tasks end. Connections already accepted run on to
  // their own end. Any number of times, from any thread, before or after Start.
  void Close();

  // The local addresses of the open listeners, in the order in which they were opened.
  std::vector<tcp::endpoint> Addrs() const;

  // The ports of the listener set.
  enum class Kind { kSOCKS, kHTTP, kLAN };

  // Serves one accepted client as a port of that kind does, to the end: the task that each
  // accept starts. Run it on the client's executor (its thread or strand); self stays alive until
  // the task ends, and the client is closed on every way out, an exception included. The
  // accept loops spawn it with ContainFailure: an exception that escapes it ends that
  // connection only and is logged as one line ("socks conn fail: ", "http conn fail: " or
  // "lan conn fail: " and its text).
  static awaitable<void> Serve(std::shared_ptr<Server> self, conn::ConnPtr client, Kind kind);

 private:
  struct Listener;

  // Closes the upstream connection, if any, then the client's, on every way out of a handler.
  struct Closer {
    conn::ConnPtr& client;
    conn::ConnPtr& upstream;
    ~Closer() {
      if (upstream) upstream->Close();
      client->Close();
    }
  };

  // Every line here may carry a client's target or a server's answer, so each is made safe
  // for one log line (LogText) in this one place; the usual plain line is passed on as it is.
  void log(std::string_view line) const {
    if (!Log) return;
    if (LogTextUnchanged(line)) {
      Log(line);
    } else {
      Log(LogText(line));
    }
  }
  Result<> listen(const tcp::endpoint& endpoint, std::string_view error_prefix,
                  std::string_view log_prefix, Kind kind);

  static awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Listener> listener,
                               Kind kind);

  awaitable<void> handleLAN(conn::ConnPtr client);
  // lan: the place of a LAN client among those not yet authenticated, null on the loopback
  // ports. Given, the client must send LANUser and LANPass (the place is given back once it
  // has), and its dial may not reach this machine's loopback.
  awaitable<void> handleSOCKS(conn::ConnPtr client, PendingAuth* lan);
  awaitable<void> handleHTTPConn(conn::ConnPtr client, PendingAuth* lan);
  // Route and connect: the route line, then DialDirect or Dialer->Connect, bounded by 20
  // seconds from the decision. For a LAN client (lan) a DIRECT dial connects to no address of
  // this machine's loopback, unless LANReachesLoopback; when that leaves none, the error's
  // code() is outbound::AddressNotAllowed().
  awaitable<Result<conn::ConnPtr>> dial(std::string host, std::string target, bool lan);

  const asio::any_io_executor executor_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  mutable std::mutex mu_;  // guards listeners_
  // A quarter of the descriptor limit when the Server was made (no limit: the largest count).
  const std::size_t descriptor_share_;
  std::atomic<std::size_t> lan_unauthenticated_{0};  // LAN connections holding a PendingAuth
};

// Whether a and b are equal, in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) noexcept;

}  // namespace larchmoor::inbound
