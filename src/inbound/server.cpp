#include "inbound/server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/fd_limit.hpp"
#include "base/host_port.hpp"
#include "base/ip.hpp"
#include "base/listen.hpp"
#include "conn/tcp_conn.hpp"
#include "inbound/peek_conn.hpp"
#include "inbound/target.hpp"
#include "outbound/dialer.hpp"
#include "router/engine.hpp"

namespace larchmoor::inbound {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 20s;

// The address filter of a LAN client's DIRECT dial: nothing on this machine's loopback.
bool notLoopback(const asio::ip::address& ip) noexcept { return !IsLoopbackTarget(ip); }

std::size_t descriptorShare() {
  const std::optional<std::uint64_t> limit = DescriptorLimit();
  if (!limit) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, *limit / 4));
}

}  // namespace

// One listening socket. Its accept task and Close meet only under mu, so that the socket is
// never used from two threads at once; the accepted connections run elsewhere.
struct Server::Listener {
  explicit Listener(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  std::mutex mu;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};
};

std::shared_ptr<Server> Server::New(asio::any_io_executor executor, ListenAddrs listen) {
  return std::make_shared<Server>(std::move(executor), std::move(listen));
}

Server::Server(asio::any_io_executor executor, ListenAddrs listen)
    : Listen(std::move(listen)),
      executor_(std::move(executor)),
      descriptor_share_(descriptorShare()) {}

Server::~Server() { Close(); }

Result<> Server::Start() {
  if (Listen.SocksAddr) {
    if (auto r = listen(*Listen.SocksAddr, "socks listen: ", "SOCKS5 ", Kind::kSOCKS); !r) return r;
  }
  if (Listen.HTTPAddr) {
    if (auto r = listen(*Listen.HTTPAddr, "http listen: ", "HTTP ", Kind::kHTTP); !r) return r;
  }
  if (Listen.LANAddr) {
    if (LANUser.empty() || LANPass.empty())
      return std::unexpected(Error("局域网端口必须设置用户名和密码"));
    if (auto r = listen(*Listen.LANAddr, "lan listen: ", "LAN mixed ", Kind::kLAN); !r) return r;
  }
  if (UDPEnabled) {
    log("UDP 已开启，但当前 HTTPS CONNECT 协议不支持 UDP 出站，SOCKS UDP ASSOCIATE 将被拒绝");
  }
  return {};
}

Result<> Server::listen(const tcp::endpoint& endpoint, std::string_view error_prefix,
                        std::string_view log_prefix, Kind kind) {
  std::shared_ptr<Server> self = weak_from_this().lock();
  if (!self) return std::unexpected(Error("inbound: the listener set is not owned by New"));
  const std::string addr =
      JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
  auto listener = std::make_shared<Listener>(executor_);
  if (Result<> opened = OpenListener(listener->acceptor, endpoint, addr); !opened)
    return std::unexpected(Error::Wrap(error_prefix, opened.error()));
  {
    std::lock_guard lock(mu_);
    listeners_.push_back(listener);
  }
  log(std::string(log_prefix) + addr);
  asio::co_spawn(executor_, serve(std::move(self), std::move(listener), kind), RethrowIfFailed{});
  return {};
}

void Server::Close() {
  std::lock_guard lock(mu_);
  for (const auto& listener : listeners_) {
    std::lock_guard listener_lock(listener->mu);
    listener->closed = true;
    error_code ignored;
    listener->acceptor.close(ignored);
  }
  listeners_.clear();
}

std::vector<tcp::endpoint> Server::Addrs() const {
  std::lock_guard lock(mu_);
  std::vector<tcp::endpoint> out;
  for (const auto& listener : listeners_) {
    std::lock_guard listener_lock(listener->mu);
    error_code ec;
    out.push_back(listener->acceptor.local_endpoint(ec));
  }
  return out;
}

awaitable<void> Server::serve(std::shared_ptr<Server> self, std::shared_ptr<Listener> listener,
                              Kind kind) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  AcceptBackoff backoff;
  for (;;) {
    // The socket is made on the client's own context, whose reactor then serves it: the accept
    // completes here, and from then on only that context's thread touches the connection.
    tcp::socket peer(self->ClientExecutor
                         ? self->ClientExecutor()
                         : asio::any_io_executor(asio::make_strand(self->executor_)));
    // Named first: GCC 12 destroys a closure made inside a co_await expression twice.
    auto accept = [listener, &peer](auto handler) {
      // The accept may complete on another thread before this returns, and that thread may end
      // this coroutine and its frame: the lock must not outlive the listener it is in.
      const std::shared_ptr<Listener> held = listener;
      // A closed acceptor completes the accept with an error, later, as usual.
      std::lock_guard lock(held->mu);
      held->acceptor.async_accept(peer, std::move(handler));
    };
    auto [ec] = co_await asio::async_initiate<decltype(use_nothrow_awaitable), void(error_code)>(
        accept, use_nothrow_awaitable);
    if (listener->closed) co_return;
    if (ec) {
      pause.expires_after(backoff.Next());
      co_await pause.async_wait(use_nothrow_awaitable);
      if (listener->closed) co_return;
      continue;
    }
    backoff.Reset();
    error_code ignored;
    peer.set_option(tcp::no_delay(true), ignored);
    auto ex = peer.get_executor();
    conn::ConnPtr client = std::make_unique<conn::TcpConn>(std::move(peer));
    // A failure that escapes one connection's handler ends that connection only.
    auto failed = [self, kind](std::string_view what) {
      constexpr std::string_view kPrefix[] = {
          "socks conn fail: ", "http conn fail: ", "lan conn fail: "};
      self->log(std::string(kPrefix[static_cast<int>(kind)]) + std::string(what));
    };
    asio::co_spawn(ex, Serve(self, std::move(client), kind), ContainFailure{std::move(failed)});
  }
}

awaitable<void> Server::Serve(std::shared_ptr<Server> self, conn::ConnPtr client, Kind kind) {
  switch (kind) {
    case Kind::kSOCKS:
      co_await self->handleSOCKS(std::move(client), nullptr);
      break;
    case Kind::kHTTP:
      co_await self->handleHTTPConn(std::move(client), nullptr);
      break;
    case Kind::kLAN:
      co_await self->handleLAN(std::move(client));
      break;
  }
}

awaitable<void> Server::handleLAN(conn::ConnPtr client) {
  // Past the bound the connection is closed at once, not left unaccepted: a full listen queue
  // would turn every other client of the port away too.
  const std::size_t bound = std::min(LANUnauthenticatedMax, descriptor_share_);
  if (lan_unauthenticated_.fetch_add(1, std::memory_order_relaxed) >= bound) {
    lan_unauthenticated_.fetch_sub(1, std::memory_order_relaxed);
    client->Close();
    co_return;
  }
  PendingAuth pending(lan_unauthenticated_);
  PeekBuffer r;
  // Unbounded, a client that connects and says nothing would hold its connection for good.
  client->SetDeadline(Clock::now() + Limits.LANFirstByte);
  auto [ec, n] = co_await client->async_read_some(asio::buffer(r.data.get(), PeekBuffer::kSize),
                                                  use_nothrow_awaitable);
  if (ec || n == 0) {
    client->Close();
    co_return;
  }
  client->SetDeadline(Clock::time_point{});
  r.end = n;
  const bool socks = static_cast<unsigned char>(r.data[0]) == 0x05;
  conn::ConnPtr peeked = newPeekConn(std::move(client), std::move(r));
  if (socks) {
    co_await handleSOCKS(std::move(peeked), &pending);
  } else {
    co_await handleHTTPConn(std::move(peeked), &pending);
  }
}

awaitable<Result<conn::ConnPtr>> Server::dial(std::string host, std::string target, bool lan) {
  if (DialOverride) co_return co_await DialOverride(std::move(host), std::move(target));
  router::Route route = router::Route::kDirect;
  if (Router != nullptr) route = co_await Router->Decide(host, std::nullopt);
  // After the decision, so that its name lookups are not bounded by the dial's limit.
  const Clock::time_point deadline = Clock::now() + kDialLimit;
  if (route == router::Route::kProxy) {
    if (Dialer == nullptr) co_return std::unexpected(Error("no outbound"));
    log("PROXY " + target);
    co_return co_await Dialer->Connect(deadline, std::move(target));
  }
  log("DIRECT " + target);
  // Decided on each address dialled, not on the host: a name may resolve to loopback, and to
  // another address at the next lookup. PROXY targets never need it: the upstream server
  // resolves and connects, and loopback literals and names ("localhost", one label) are
  // always routed DIRECT.
  const outbound::AddressFilter allowed = lan && !LANReachesLoopback ? &notLoopback : nullptr;
  // The dial has turned Nagle's delay off already.
  co_return co_await outbound::DialDirect(deadline, std::move(target), allowed);
}

bool sameSecret(std::string_view a, std::string_view b) noexcept {
  // Every byte of a is looked at whatever the contents; only the lengths may show.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char other = n == 0 ? 0 : static_cast<unsigned char>(b[i % n]);
    diff |= static_cast<unsigned char>(a[i]) ^ other;
  }
  return diff == 0;
}

}  // namespace larchmoor::inbound
