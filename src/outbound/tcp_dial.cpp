#include "outbound/tcp_dial.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "base/text.hpp"
#include "outbound/platform.hpp"

namespace larchmoor::outbound {
namespace {

using namespace asio::experimental::awaitable_operators;
using Endpoints = std::vector<tcp::endpoint>;

// The lookup threads of one io_context. Being a service of it, they are stopped and joined
// when the io_context shuts down, before it goes away, so a lookup that finishes late never
// posts into a destroyed io_context.
class LookupThreads : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LookupThreads(asio::execution_context& context)
      : service(context), pool_(std::make_unique<asio::thread_pool>(4)) {}
  asio::thread_pool& pool() { return *pool_; }

 private:
  void shutdown() override {
    pool_->stop();
    pool_->join();
    pool_.reset();
  }
  std::unique_ptr<asio::thread_pool> pool_;
};

Result<Endpoints> lookupNow(asio::thread_pool& pool, const std::string& host,
                            const std::string& port) {
  tcp::resolver resolver(pool.get_executor());
  error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(Error::FromCode(ec));
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return std::unexpected(Error::FromCode(asio::error::host_not_found));
  return endpoints;
}

// A blocking lookup cannot be cancelled, so rather than awaiting it (which would hold the
// dial past its deadline) the lookup runs detached and reports back, if anyone still waits,
// by waking this timer.
awaitable<Result<Endpoints>> lookup(std::string host, std::string port, Clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::optional<Result<Endpoints>> result;
  };
  auto waiter = std::make_shared<Waiter>(ex);
  waiter->wake.expires_at(until);
  auto& threads = asio::use_service<LookupThreads>(asio::query(ex, asio::execution::context));
  asio::post(threads.pool(),
             [&pool = threads.pool(), weak = std::weak_ptr<Waiter>(waiter), ex, host, port] {
               auto result = lookupNow(pool, host, port);
               asio::post(ex, [weak, result = std::move(result)]() mutable {
                 if (auto w = weak.lock()) {
                   w->result = std::move(result);
                   w->wake.cancel();
                 }
               });
             });
  co_await waiter->wake.async_wait(use_nothrow_awaitable);
  if (!waiter->result) co_return std::unexpected(Error::FromCode(asio::error::timed_out));
  co_return std::move(*waiter->result);
}

class DialCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "larchmoor.dial"; }
  std::string message(int) const override { return "address not allowed"; }
};

// The port of a dial: decimal digits only, 1 to 65535. The system's lookup of a name would take
// a larger number modulo 65536 (89479 as 23943), and "+80", " 80" or a service name as well.
std::optional<unsigned short> portNumber(std::string_view port) {
  unsigned long number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc{} || end != port.data() + port.size() || number < 1 || number > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(number);
}

}  // namespace

error_code AddressNotAllowed() noexcept {
  static const DialCategory category;
  return error_code(1, category);
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(Error("address " + std::string(address) + ": missing port"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected(Error("address " + std::string(address) + ": too many colons"));
  }
  if (port.empty())
    return std::unexpected(Error("address " + std::string(address) + ": missing port"));
  return std::pair<std::string, std::string>(host, port);
}

awaitable<Result<tcp::socket>> dialTCP(Clock::time_point deadline, std::string host,
                                       std::string port, AddressFilter allowed) {
  const std::optional<unsigned short> port_number = portNumber(port);
  if (!port_number) {
    co_return std::unexpected(
        Error("port \"" + LogText(port) + "\" is not a number from 1 to 65535"));
  }
  auto ex = co_await asio::this_coro::executor;
  Clock::time_point until = Clock::now() + kConnectLimit;
  if (deadline != Clock::time_point{}) until = std::min(until, deadline);
  // A context that has already ended allows no attempt at all; racing a connect against a
  // timer that has already fired would let a fast (loopback) connect win now and then.
  if (Clock::now() >= until) co_return std::unexpected(Error::FromCode(asio::error::timed_out));

  Endpoints endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, *port_number);
  } else {
    auto found = co_await lookup(host, port, until);
    if (!found) co_return std::unexpected(found.error());
    endpoints = std::move(*found);
  }

  // The addresses in turn. Asio's range connect would report a socket that cannot be opened
  // (no descriptor left) as a cancellation; this says what failed.
  tcp::socket socket(ex);
  asio::steady_timer limit(ex, until);
  error_code failed = asio::error::host_not_found;
  bool refused_all = true;  // no address tried yet: the filter's error is the one to report
  for (const tcp::endpoint& endpoint : endpoints) {
    if (allowed != nullptr && !allowed(endpoint.address())) {
      if (refused_all) failed = AddressNotAllowed();
      continue;
    }
    refused_all = false;
    error_code ignored;
    socket.close(ignored);
    if (socket.open(endpoint.protocol(), failed); failed) continue;
    auto outcome = co_await (socket.async_connect(endpoint, use_nothrow_awaitable) ||
                             limit.async_wait(use_nothrow_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(Error::FromCode(asio::error::timed_out));
    if (std::tie(failed) = std::get<0>(outcome); !failed) break;
  }
  if (failed) co_return std::unexpected(Error::FromCode(failed));
  setKeepAlive(socket, kKeepAlivePeriod);
  // Small writes go out at once: a CONNECT request right behind the TLS handshake's last
  // message would otherwise wait for that message's (delayed) acknowledgement, and relayed
  // interactive traffic the same.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

}  // namespace larchmoor::outbound
