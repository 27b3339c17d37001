#include "outbound/tcp_dial.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "outbound/platform.hpp"

namespace larchmoor::outbound {
namespace {

using Endpoints = std::vector<tcp::endpoint>;

// What a race of connection attempts waits for. The attempts' handlers and the timers' run on
// the caller's executor, which may be several threads at once, so they meet the race only
// through a concurrent channel.
struct Event {
  enum Kind { kAttempt, kNextDue, kLimit } kind;
  std::size_t number = 0;  // kAttempt: the attempt; kNextDue: the delay's generation
  error_code ec;           // kAttempt: how the connect ended
};
using Events = asio::experimental::concurrent_channel<void(error_code, Event)>;

class DialCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "larchmoor.dial"; }
  std::string message(int) const override { return "address not allowed"; }
};

std::string endpointText(const tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

// "dial tcp 192.0.2.1:443: " and, after the step that failed (if any), the system's message.
Error dialError(const tcp::endpoint& endpoint, std::string_view step, error_code ec) {
  return NetError("dial", endpointText(endpoint),
                  step.empty() ? Error::FromCode(ec) : StepError(step, ec));
}

}  // namespace

error_code AddressNotAllowed() noexcept {
  static const DialCategory category;
  return error_code(1, category);
}

Endpoints interleaveFamilies(const Endpoints& endpoints) {
  Endpoints first, second;
  for (const tcp::endpoint& e : endpoints) {
    (e.address().is_v6() == endpoints.front().address().is_v6() ? first : second).push_back(e);
  }
  Endpoints out;
  out.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

awaitable<Result<tcp::socket>> connectFirst(Endpoints endpoints, Clock::time_point until,
                                            AddressFilter allowed, Clock::duration attempt_delay) {
  if (endpoints.empty()) co_return std::unexpected(Error::FromCode(asio::error::host_not_found));
  // A limit that has passed (a lookup that ended at it) allows no attempt: a loopback connect
  // could otherwise beat the timer that has already fired.
  if (Clock::now() >= until)
    co_return std::unexpected(dialError(endpoints.front(), "", asio::error::timed_out));
  auto ex = co_await asio::this_coro::executor;
  // Room for every message that can come: one per attempt, one per delay armed (at most one
  // per attempt and the first), the limit.
  auto events = std::make_shared<Events>(ex, 2 * endpoints.size() + 2);
  std::vector<tcp::socket> attempts;  // never reallocated: their connects refer to them
  attempts.reserve(endpoints.size());
  std::vector<std::size_t> attempted;  // the endpoint of each attempt
  attempted.reserve(endpoints.size());
  std::size_t next = 0;     // the next endpoint to try
  std::size_t running = 0;  // attempts whose connect has not ended
  std::size_t generation = 0;
  error_code failed = AddressNotAllowed();  // until an attempt has been made
  // Where `failed` happened, to be named by the error: the endpoint and the step.
  std::size_t failed_at = 0;
  const char* failed_step = "";
  asio::steady_timer delay(ex);
  asio::steady_timer limit(ex, until);
  limit.async_wait([events](error_code ec) {
    if (!ec) events->try_send(error_code{}, Event{Event::kLimit});
  });

  // Starts the attempt at the next endpoint the filter allows and arms the delay after which
  // the one after it is due. A socket that cannot be opened (no descriptor left) is a failed
  // attempt; Asio's range connect would report it as a cancellation. False when no endpoint
  // is left to try.
  auto start_next = [&]() -> bool {
    while (next < endpoints.size()) {
      const std::size_t at = next++;
      const tcp::endpoint& endpoint = endpoints[at];
      if (allowed != nullptr && !allowed(endpoint.address())) {
        if (failed == AddressNotAllowed()) failed_at = at;
        continue;
      }
      tcp::socket& socket = attempts.emplace_back(ex);
      attempted.push_back(at);
      if (socket.open(endpoint.protocol(), failed); failed) {
        failed_at = at;
        failed_step = "socket";
        continue;
      }
      const std::size_t number = attempts.size() - 1;
      socket.async_connect(endpoint, [events, number](error_code ec) {
        events->try_send(error_code{}, Event{Event::kAttempt, number, ec});
      });
      ++running;
      delay.expires_after(attempt_delay);
      delay.async_wait([events, g = ++generation](error_code ec) {
        if (!ec) events->try_send(error_code{}, Event{Event::kNextDue, g});
      });
      return true;
    }
    return false;
  };

  std::optional<std::size_t> winner;
  error_code ended;        // of the race as a whole, when it did not produce a winner
  bool cut_short = false;  // ended by the limit or a cancellation, not by the attempts
  if (!start_next()) ended = failed;
  while (!winner && !ended) {
    auto [ec, event] = co_await events->async_receive(use_nothrow_awaitable);
    if (ec) {
      ended = ec;
      cut_short = true;
    } else if (event.kind == Event::kLimit) {
      ended = asio::error::timed_out;
      cut_short = true;
    } else if (event.kind == Event::kNextDue) {
      if (event.number == generation) start_next();
    } else if (!event.ec) {
      winner = event.number;
    } else {
      --running;
      failed = event.ec;
      failed_at = attempted[event.number];
      failed_step = "connect";
      error_code ignored;
      attempts[event.number].close(ignored);
      if (!start_next() && running == 0) ended = failed;
    }
  }

  limit.cancel();
  delay.cancel();
  events->close();
  if (cut_short) {
    // The limit (or a cancellation) ended the attempts still connecting: the newest of them
    // is named, the one the caller waited for last.
    for (std::size_t i = attempts.size(); i-- > 0;) {
      if (attempts[i].is_open()) {
        failed_at = attempted[i];
        failed_step = "connect";
        break;
      }
    }
  }
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    error_code ignored;
    if (i != winner) attempts[i].close(ignored);
  }
  if (!winner) co_return std::unexpected(dialError(endpoints[failed_at], failed_step, ended));
  co_return std::move(attempts[*winner]);
}

awaitable<Result<tcp::socket>> dialTCP(Clock::time_point deadline, HostPort target,
                                       AddressFilter allowed, LookupService* lookups) {
  const std::optional<std::uint16_t> port_number = target.PortNumber();
  if (!port_number) {
    co_return std::unexpected(
        Error("port \"" + LogText(target.port) + "\" is not a number from 1 to 65535"));
  }
  Clock::time_point until = Clock::now() + kConnectLimit;
  if (deadline != Clock::time_point{}) until = std::min(until, deadline);
  // A context that has already ended allows no attempt at all; racing a connect against a
  // timer that has already fired would let a fast (loopback) connect win now and then.
  if (Clock::now() >= until) {
    co_return std::unexpected(
        NetError("dial", target.Joined(), Error::FromCode(asio::error::timed_out)));
  }

  Endpoints endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, *port_number);
  } else {
    LookupService& service = lookups != nullptr ? *lookups : LookupService::System();
    Result<std::vector<asio::ip::address>> found = co_await service.Lookup(target.host, until);
    if (!found) co_return std::unexpected(found.error());  // "lookup <name>: ..."
    if (found->empty()) {
      co_return std::unexpected(Error::Wrap("lookup " + target.host + ": ",
                                            Error::FromCode(asio::error::host_not_found)));
    }
    for (const asio::ip::address& a : *found) endpoints.emplace_back(a, *port_number);
    endpoints = interleaveFamilies(endpoints);
  }

  Result<tcp::socket> socket = co_await connectFirst(std::move(endpoints), until, allowed);
  if (!socket) co_return socket;
  setKeepAlive(*socket, kKeepAlivePeriod);
  // Small writes go out at once: a CONNECT request right behind the TLS handshake's last
  // message would otherwise wait for that message's (delayed) acknowledgement, and relayed
  // interactive traffic the same.
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

}  // namespace larchmoor::outbound
