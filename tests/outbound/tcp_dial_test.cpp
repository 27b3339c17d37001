#include "outbound/tcp_dial.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/co_test.hpp"
#include "testing/platform.hpp"
#include "testing/ports.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::outbound {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

tcp::endpoint ep(std::string_view address, unsigned short port = 443) {
  return {make_address(address), port};
}

std::string text(const std::vector<tcp::endpoint>& endpoints) {
  std::string out;
  for (const tcp::endpoint& e : endpoints) out += e.address().to_string() + " ";
  return out;
}

TEST(InterleaveFamiliesTest, AlternatesBeginningWithTheFirstFamily) {
  struct Case {
    std::vector<tcp::endpoint> in, out;
  } const cases[] = {
      {{}, {}},
      {{ep("10.0.0.1")}, {ep("10.0.0.1")}},
      {{ep("2001:db8::1"), ep("2001:db8::2"), ep("10.0.0.1"), ep("10.0.0.2")},
       {ep("2001:db8::1"), ep("10.0.0.1"), ep("2001:db8::2"), ep("10.0.0.2")}},
      {{ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3"), ep("2001:db8::1")},
       {ep("10.0.0.1"), ep("2001:db8::1"), ep("10.0.0.2"), ep("10.0.0.3")}},
      {{ep("10.0.0.1"), ep("2001:db8::1"), ep("2001:db8::2"), ep("2001:db8::3"), ep("10.0.0.2")},
       {ep("10.0.0.1"), ep("2001:db8::1"), ep("10.0.0.2"), ep("2001:db8::2"), ep("2001:db8::3")}},
      {{ep("2001:db8::1"), ep("2001:db8::2")}, {ep("2001:db8::1"), ep("2001:db8::2")}},
      // An IPv4-mapped address is dialled over IPv6: it is of that family.
      {{ep("::ffff:10.0.0.1"), ep("10.0.0.2"), ep("2001:db8::1")},
       {ep("::ffff:10.0.0.1"), ep("10.0.0.2"), ep("2001:db8::1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.in));
    EXPECT_EQ(text(interleaveFamilies(c.in)), text(c.out));
  }
}

// A listener to which a connect hangs: its accept queue is full and nothing accepts, so the
// system drops further connection requests (Linux; Windows refuses them instead, which
// hangs() tells).
class HangingListener {
 public:
  HangingListener(asio::io_context& ioc, tcp::endpoint at) : acceptor_(ioc) {
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(0);
    endpoint_ = acceptor_.local_endpoint();
    // Fill the queue until a connect does not complete (bounded).
    for (int i = 0; i < 4; ++i) {
      tcp::socket probe(ioc);
      error_code result = asio::error::would_block;
      probe.async_connect(endpoint_, [&result](error_code ec) { result = ec; });
      runWhile(ioc, result, 200ms);
      if (!result) {
        fillers_.push_back(std::move(probe));
        continue;
      }
      hangs_ = result == asio::error::would_block;
      error_code ignored;
      probe.close(ignored);
      runWhile(ioc, result, 10s);  // the aborted connect's handler still refers to result
      break;
    }
  }
  tcp::endpoint endpoint() const { return endpoint_; }
  bool hangs() const { return hangs_; }

 private:
  static void runWhile(asio::io_context& ioc, const error_code& result, Clock::duration bound) {
    const auto until = Clock::now() + bound;
    ioc.restart();
    while (result == asio::error::would_block && Clock::now() < until) ioc.run_one_until(until);
  }

  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::vector<tcp::socket> fillers_;
  bool hangs_ = false;
};

class ConnectFirstTest : public test::CoTest {
 protected:
  // The text of a dial that failed at `at`: "dial tcp 127.0.0.1:1234: connect: ..."
  static std::string dialed(const tcp::endpoint& at, const std::string& step, error_code ec) {
    return "dial tcp 127.0.0.1:" + std::to_string(at.port()) + ": " + step + ec.message();
  }

  // Keeps what the listeners accept until the test ends, so that the census counts them.
  test::TestUpstream::Serve hold() {
    return [this](tcp::socket socket, std::size_t) -> awaitable<void> {
      held_.push_back(std::move(socket));
      co_return;
    };
  }
  std::vector<tcp::socket> held_;
  test::TestUpstream good_{ioc_.get_executor(), hold()};
  test::TestUpstream other_{ioc_.get_executor(), hold()};
  HangingListener hang_{ioc_, ep("127.0.0.1", 0)};
  HangingListener hang_too_{ioc_, ep("127.0.0.1", 0)};
  const tcp::endpoint good = ep("127.0.0.1", good_.port());
  const tcp::endpoint other = ep("127.0.0.1", other_.port());
  const tcp::endpoint refused = ep("127.0.0.1", test::FreePort());
  const tcp::endpoint refused_too = ep("127.0.0.1", test::FreePort());

  Result<tcp::endpoint> race(std::vector<tcp::endpoint> endpoints, Clock::duration delay,
                             Clock::duration limit, AddressFilter allowed = nullptr) {
    auto task = [](std::vector<tcp::endpoint> endpoints, Clock::time_point until,
                   AddressFilter allowed,
                   Clock::duration delay) -> awaitable<Result<tcp::endpoint>> {
      Result<tcp::socket> socket =
          co_await connectFirst(std::move(endpoints), until, allowed, delay);
      if (!socket) co_return std::unexpected(socket.error());
      co_return socket->remote_endpoint();
    };
    return Run(task(std::move(endpoints), Clock::now() + limit, allowed, delay));
  }

  // Runs ioc_ until the listeners have accepted `n` connections between them (bounded).
  void untilAccepted(std::size_t n) {
    Run([&]() -> awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && good_.accepted() + other_.accepted() < n; ++i) {
        tick.expires_after(5ms);
        co_await tick.async_wait(use_nothrow_awaitable);
      }
    }());
  }
};

TEST_F(ConnectFirstTest, FirstToConnectWins) {
  if (!hang_.hangs() || !hang_too_.hangs()) GTEST_SKIP() << "a full accept queue is refused here";
  struct Case {
    std::string name;
    std::vector<tcp::endpoint> endpoints;
    Clock::duration delay, limit;
    std::optional<tcp::endpoint> winner;  // none: the error below
    error_code error;
    std::string text;  // of the error: the address it names
  } const cases[] = {
      // A delay far beyond the limit: only an attempt that is not waited for can win.
      {"the first connects", {good, other}, 60s, 10s, good},
      {"a refused attempt starts the next at once", {refused, good}, 60s, 10s, good},
      {"a hanging attempt is overtaken after the delay",
       {hang_.endpoint(), good},
       100ms,
       10s,
       good},
      {"attempts that hang stay in the race",
       {hang_.endpoint(), hang_too_.endpoint(), good},
       100ms,
       10s,
       good},
      {"every attempt refused: the error of the last",
       {refused, refused_too},
       60s,
       10s,
       std::nullopt,
       asio::error::connection_refused,
       dialed(refused_too, "connect: ", asio::error::connection_refused)},
      {"the limit ends attempts that hang: the newest is named",
       {hang_.endpoint(), hang_too_.endpoint()},
       50ms,
       300ms,
       std::nullopt,
       asio::error::timed_out,
       dialed(hang_too_.endpoint(), "connect: ", asio::error::timed_out)},
      {"a refusal ends nothing while an attempt hangs",
       {hang_.endpoint(), refused},
       50ms,
       300ms,
       std::nullopt,
       asio::error::timed_out,
       dialed(hang_.endpoint(), "connect: ", asio::error::timed_out)},
      {"no address",
       {},
       50ms,
       10s,
       std::nullopt,
       asio::error::host_not_found,
       error_code(asio::error::host_not_found).message()},
      {"a limit that has passed allows no attempt",
       {good},
       60s,
       -1s,
       std::nullopt,
       asio::error::timed_out,
       dialed(good, "", asio::error::timed_out)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sockets = test::OpenSockets();
    const std::size_t accepted = good_.accepted() + other_.accepted();
    Result<tcp::endpoint> got = race(c.endpoints, c.delay, c.limit);
    if (c.winner) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.winner);
      // The winner's socket has been closed by now; the listener's side of it is held.
      untilAccepted(accepted + 1);
      EXPECT_EQ(good_.accepted() + other_.accepted(), accepted + 1);
      if (sockets >= 0) {
        EXPECT_EQ(test::OpenSockets(), sockets + 1);
      }
    } else {
      ASSERT_FALSE(got) << "connected to " << *got;
      EXPECT_EQ(got.error().code(), c.error);
      EXPECT_EQ(got.error().text(), c.text);
      // Every attempt closed.
      if (sockets >= 0) {
        EXPECT_EQ(test::OpenSockets(), sockets);
      }
    }
  }
  EXPECT_EQ(other_.accepted(), 0u);  // never tried: the first was not waited for
}

// The pool dials on the io_context's own executor, which runs on several threads: the attempts'
// completions then come on any of them while the race goes on on another.
TEST_F(ConnectFirstTest, RacesOnAnExecutorOfSeveralThreads) {
  std::vector<tcp::endpoint> endpoints = {refused, good};
  if (hang_.hangs()) endpoints.insert(endpoints.begin() + 1, hang_.endpoint());
  constexpr int kDials = 20;
  asio::io_context shared;
  auto work = asio::make_work_guard(shared);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&shared] { shared.run(); });
  std::atomic<int> won{0}, done{0};
  std::promise<void> finished;
  auto dial = [](std::vector<tcp::endpoint> endpoints, tcp::endpoint want,
                 std::atomic<int>& won) -> awaitable<void> {
    Result<tcp::socket> socket =
        co_await connectFirst(endpoints, Clock::now() + 20s, nullptr, 20ms);
    error_code ec;
    if (socket && socket->remote_endpoint(ec) == want) ++won;
  };
  for (int i = 0; i < kDials; ++i) {
    asio::co_spawn(shared, dial(endpoints, good, won), [&](std::exception_ptr) {
      if (++done == kDials) finished.set_value();
    });
  }
  EXPECT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
  work.reset();
  shared.stop();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won, kDials);
}

// Before each attempt the filter is asked; an address it refuses is not tried at all.
TEST_F(ConnectFirstTest, TheFilterIsAskedBeforeEachAttempt) {
  static std::atomic<int> asked{0};
  asked = 0;
  auto refuse_first = [](const asio::ip::address&) noexcept { return ++asked != 1; };
  Result<tcp::endpoint> got = race({other, refused, good}, 60s, 10s, refuse_first);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, good);
  EXPECT_EQ(asked, 3);
  untilAccepted(1);
  EXPECT_EQ(other_.accepted(), 0u);

  got = race({good, other}, 60s, 10s, [](const asio::ip::address&) noexcept { return false; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), AddressNotAllowed());
  EXPECT_EQ(got.error().text(), dialed(other, "", AddressNotAllowed()));  // the last refused
  // An attempt that was made and failed is what the dial reports, not the filter's refusal.
  asked = 0;
  got = race({refused, good}, 60s, 10s,
             [](const asio::ip::address&) noexcept { return ++asked == 1; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::connection_refused);
  EXPECT_EQ(got.error().text(), dialed(refused, "connect: ", asio::error::connection_refused));
  EXPECT_EQ(good_.accepted(), 1u);
}

// A resolver of the test's: counts the lookups of each name, answers from a table, and holds
// "slow.test" until released (at most 20 s).
struct TableResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, std::vector<asio::ip::address>> table;
  std::map<std::string, int> calls;

  static ResolveFn fn(std::shared_ptr<TableResolver> r) {
    return [r](const std::string& host) -> Result<std::vector<asio::ip::address>> {
      std::unique_lock lock(r->mu);
      ++r->calls[host];
      if (host == "slow.test") r->cv.wait_for(lock, 20s, [&] { return r->released; });
      auto it = r->table.find(host);
      if (it == r->table.end())
        return std::unexpected(Error::FromCode(asio::error::host_not_found));
      return it->second;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class DialTcpTest : public test::CoTest {
 protected:
  void TearDown() override { resolver_->release(); }

  // The dial's remote endpoint; the winner's socket options are checked on the way.
  awaitable<Result<tcp::endpoint>> dial(Clock::time_point deadline, std::string host,
                                        unsigned short port) {
    // Named first: GCC 12 copies an aggregate made inside a co_await expression bitwise.
    HostPort target{std::move(host), std::to_string(port)};
    Result<tcp::socket> socket = co_await dialTCP(deadline, std::move(target), nullptr, &lookups_);
    if (!socket) co_return std::unexpected(socket.error());
    tcp::no_delay no_delay;
    tcp::socket::keep_alive keep_alive;
    socket->get_option(no_delay);
    socket->get_option(keep_alive);
    EXPECT_TRUE(no_delay.value());
    EXPECT_TRUE(keep_alive.value());
    co_return socket->remote_endpoint();
  }

  std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
  LookupService lookups_{TableResolver::fn(resolver_)};
};

// A name whose first address hangs and whose second answers, on one port: 127.0.0.2 (where
// nothing accepts) and 127.0.0.1.
TEST_F(DialTcpTest, ANameWhoseFirstAddressHangsConnectsToTheNext) {
  std::unique_ptr<test::TestUpstream> server;
  std::unique_ptr<HangingListener> hole;
  for (int attempt = 0; attempt < 5 && !hole; ++attempt) {
    server = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(),
        [](tcp::socket socket, std::size_t) -> awaitable<void> { co_await test::Echo(socket); });
    try {
      hole = std::make_unique<HangingListener>(ioc_, ep("127.0.0.2", server->port()));
    } catch (const std::system_error&) {  // that port is taken on 127.0.0.2: another one
    }
  }
  ASSERT_TRUE(hole) << "no port free on both 127.0.0.1 and 127.0.0.2";
  if (!hole->hangs()) GTEST_SKIP() << "a full accept queue is refused here";
  resolver_->table["pair.test"] = {make_address("127.0.0.2"), make_address("127.0.0.1")};
  Result<tcp::endpoint> got = Run(dial(Clock::now() + 10s, "pair.test", server->port()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, ep("127.0.0.1", server->port()));
  EXPECT_EQ(resolver_->calls["pair.test"], 1);
}

TEST_F(DialTcpTest, TheLookupIsBoundedByTheDial) {
  resolver_->table["slow.test"] = {make_address("127.0.0.1")};
  const auto start = Clock::now();
  Result<tcp::endpoint> got = Run(dial(Clock::now() + 200ms, "slow.test", 443));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  EXPECT_EQ(got.error().text(),
            "lookup slow.test: " + error_code(asio::error::timed_out).message());
  EXPECT_LT(Clock::now() - start, 10s);  // not the resolver's 20 s
  // A failed lookup fails the dial with the resolver's error, naming the name.
  const std::string not_found = error_code(asio::error::host_not_found).message();
  got = Run(dial(Clock::now() + 10s, "unknown.test", 443));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::host_not_found);
  EXPECT_EQ(got.error().text(), "lookup unknown.test: " + not_found);
  resolver_->table["empty.test"] = {};
  got = Run(dial(Clock::now() + 10s, "empty.test", 443));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::host_not_found);
  EXPECT_EQ(got.error().text(), "lookup empty.test: " + not_found);
}

TEST_F(DialTcpTest, AddressLiteralsAreNotLookedUp) {
  test::TestUpstream server(
      ioc_.get_executor(),
      [](tcp::socket socket, std::size_t) -> awaitable<void> { co_await test::Echo(socket); });
  Result<tcp::endpoint> got = Run(dial(Clock::now() + 10s, "127.0.0.1", server.port()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(resolver_->calls.empty());
}

}  // namespace
}  // namespace larchmoor::outbound
