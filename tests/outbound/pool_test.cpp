#include "outbound/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conn/rebind_check.hpp"
#include "conn/tcp_conn.hpp"
#include "testing/co_test.hpp"
#include "testing/platform.hpp"
#include "testing/scripted_conn.hpp"
#include "testing/tcp_pair.hpp"

namespace larchmoor::outbound {
namespace {

using namespace std::chrono_literals;
using Record = test::ScriptedConn::Record;

// A dial function over scripted connections: the nth connection yields "n" when read; every
// call is recorded with its deadline. The next `hang` dials wait until Release.
class FakeDial {
 public:
  explicit FakeDial(asio::any_io_executor ex) : gate_(ex, Clock::time_point::max()) {}

  DialFunc func() {
    return [this](Clock::time_point deadline) { return dial(this, deadline); };
  }
  void HangNext(int n) { hang_ = n; }
  void Release() {
    released_ = true;
    gate_.cancel();
  }
  void FailNext(int n) { fail_ = n; }

  std::vector<Clock::time_point> deadlines;
  std::vector<Clock::time_point> called;  // when each dial started
  std::vector<std::shared_ptr<const Record>> records;

 private:
  static awaitable<Result<conn::ConnPtr>> dial(FakeDial* self, Clock::time_point deadline) {
    self->deadlines.push_back(deadline);
    self->called.push_back(Clock::now());
    if (self->hang_ > 0) {
      --self->hang_;
      while (!self->released_) co_await self->gate_.async_wait(use_nothrow_awaitable);
    }
    if (self->fail_ > 0) {
      --self->fail_;
      co_return std::unexpected(Error("refused"));
    }
    auto conn = std::make_unique<test::ScriptedConn>(co_await asio::this_coro::executor,
                                                     std::to_string(self->records.size()));
    self->records.push_back(conn->record());
    co_return conn;
  }
  asio::steady_timer gate_;
  int hang_ = 0;
  bool released_ = false;
  int fail_ = 0;
};

constexpr PoolTimes kQuick{.dial_limit = 12s, .after_failure = 1ms, .between_passes = 1ms};

class PoolTest : public test::CoTest {
 protected:
  // Runs the io_context until pred holds; a bounded number of turns.
  template <class Pred>
  void runUntil(Pred pred) {
    auto task = [](Pred pred) -> awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 100000; ++i) {
        if (pred()) co_return true;
        co_await asio::post(ex, asio::use_awaitable);
      }
      co_return false;
    };
    ASSERT_TRUE(Run(task(pred)));
  }

  // Runs the io_context until pred holds, for at most `bound`: for waits on real timers. The
  // bound only keeps a hang from lasting; the waits themselves are far shorter.
  template <class Pred>
  void waitUntil(Pred pred, std::chrono::milliseconds bound = 30s) {
    auto task = [](Pred pred, std::chrono::milliseconds bound) -> awaitable<bool> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      const auto until = Clock::now() + bound;
      while (!pred() && Clock::now() < until) {
        tick.expires_after(2ms);
        co_await tick.async_wait(use_nothrow_awaitable);
      }
      co_return pred();
    };
    ASSERT_TRUE(Run(task(pred, bound), bound + 5s));
  }

  // Get on a strand of its own; returns what it read from the connection and whether it
  // came from the idle list.
  std::pair<std::string, bool> get(Pool& pool, Clock::time_point deadline = {}) {
    auto strand = asio::make_strand(ioc_);
    auto task = [](Pool& pool, Clock::time_point deadline,
                   asio::any_io_executor strand) -> awaitable<std::pair<std::string, bool>> {
      bool from_idle = false;
      Result<conn::ConnPtr> conn = co_await pool.Get(deadline, &from_idle);
      if (!conn) co_return std::pair<std::string, bool>("error: " + conn.error().text(), from_idle);
      EXPECT_EQ((*conn)->get_executor(), strand);  // handed over to the caller
      co_return std::pair<std::string, bool>(co_await test::ReadAll(**conn), from_idle);
    };
    return Run(asio::co_spawn(strand, task(pool, deadline, strand), asio::use_awaitable));
  }

  FakeDial dial_{ioc_.get_executor()};
};

TEST_F(PoolTest, SizeZeroOrBelowKeepsOneIdle) {
  for (int size : {0, -3}) {
    SCOPED_TRACE(size);
    FakeDial dial(ioc_.get_executor());
    auto pool = NewPool(ioc_.get_executor(), size, dial.func());  // next pass in 3 s
    runUntil([&] { return pool->Idle() == 1; });
    EXPECT_EQ(get(*pool), std::make_pair(std::string("0"), true));
    EXPECT_EQ(get(*pool).second, false);  // only one was kept: this one is dialled
    pool->Close();
  }
}

TEST_F(PoolTest, NewestIdleFirst) {
  auto pool = NewPool(ioc_.get_executor(), 3, dial_.func());
  runUntil([&] { return pool->Idle() == 3; });
  EXPECT_EQ(dial_.deadlines.size(), 3u);
  EXPECT_EQ(get(*pool).first, "2");
  EXPECT_EQ(get(*pool).first, "1");
  EXPECT_EQ(get(*pool).first, "0");
  pool->Close();
}

TEST_F(PoolTest, FillsAgainAfterAFailedDial) {
  dial_.FailNext(2);
  auto pool = NewPool(ioc_.get_executor(), 2, dial_.func(), kQuick);
  runUntil([&] { return pool->Idle() == 2; });
  EXPECT_EQ(dial_.deadlines.size(), 4u);  // one failure per pass, then two good dials
  pool->Close();
}

TEST_F(PoolTest, DefaultWaits) {
  const PoolTimes times;
  EXPECT_EQ(times.dial_limit, 12s);
  EXPECT_EQ(times.after_failure, 2s);
  EXPECT_EQ(times.between_passes, 3s);
}

// Each attempt of the fill gets its own limit; after a failure both waits pass before the next
// attempt; a taken connection is replaced only on the next pass.
TEST_F(PoolTest, FillWaitsAsConfigured) {
  const PoolTimes times{.dial_limit = 7s, .after_failure = 150ms, .between_passes = 250ms};
  dial_.FailNext(1);
  const Clock::time_point created = Clock::now();
  auto pool = NewPool(ioc_.get_executor(), 1, dial_.func(), times);
  waitUntil([&] { return pool->Idle() == 1; });
  ASSERT_EQ(dial_.called.size(), 2u);
  EXPECT_GE(dial_.called[1] - dial_.called[0], times.after_failure + times.between_passes);
  // Each limit is counted from the start of its own attempt: the first once the pool was made,
  // the second once the waits after the failed one had passed; never from after the dial call.
  const Clock::time_point starts[] = {created,
                                      dial_.called[0] + times.after_failure + times.between_passes};
  for (std::size_t i = 0; i < dial_.called.size(); ++i) {
    const Clock::time_point from = dial_.deadlines[i] - times.dial_limit;
    EXPECT_LE(from, dial_.called[i]);
    EXPECT_GE(from, starts[i]);
  }
  const Clock::time_point taken = Clock::now();
  EXPECT_EQ(get(*pool).first, "0");
  waitUntil([&] { return pool->Idle() == 1; });
  ASSERT_EQ(dial_.called.size(), 3u);
  EXPECT_GT(dial_.called[2], taken);
  // Not at once: the fill notices on its next pass, a full wait after the last one.
  EXPECT_GE(dial_.called[2] - dial_.called[1], times.between_passes);
  pool->Close();
}

TEST_F(PoolTest, CloseClosesIdleAndGetThenDialsWithTheCallersDeadline) {
  auto pool = NewPool(ioc_.get_executor(), 2, dial_.func());
  runUntil([&] { return pool->Idle() == 2; });
  pool->Close();
  EXPECT_EQ(pool->Idle(), 0u);

  const Clock::time_point deadline = Clock::now() + 7s;
  EXPECT_EQ(get(*pool, deadline), std::make_pair(std::string("2"), false));
  EXPECT_EQ(dial_.deadlines.back(), deadline);
  EXPECT_EQ(pool->Idle(), 0u);
  // Closed on the pool's strand, which has run by now.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(dial_.records[i]->closed);
  pool->Close();  // a second Close finds nothing to do
}

TEST_F(PoolTest, DialFinishingAfterCloseIsClosedAndTheFillEnds) {
  dial_.HangNext(1);
  auto pool = NewPool(ioc_.get_executor(), 1, dial_.func(), kQuick);
  runUntil([&] { return dial_.deadlines.size() == 1; });
  pool->Close();
  dial_.Release();
  runUntil([&] { return pool.use_count() == 1; });  // the fill task let go of the pool
  ASSERT_EQ(dial_.records.size(), 1u);
  EXPECT_TRUE(dial_.records[0]->closed);
  EXPECT_EQ(pool->Idle(), 0u);
  EXPECT_EQ(dial_.deadlines.size(), 1u);
}

TEST_F(PoolTest, GetDoesNotWaitForTheFill) {
  dial_.HangNext(1);
  auto pool = NewPool(ioc_.get_executor(), 1, dial_.func(), kQuick);
  runUntil([&] { return dial_.deadlines.size() == 1; });  // the fill's dial hangs
  const Clock::time_point deadline = Clock::now() + 5s;
  EXPECT_EQ(get(*pool, deadline), std::make_pair(std::string("0"), false));
  EXPECT_EQ(dial_.deadlines.back(), deadline);
  pool->Close();
  dial_.Release();
}

// A dial function over loopback pairs: the pool gets a TcpConn, the test keeps the other end.
class PairDial {
 public:
  DialFunc func() {
    return [this](Clock::time_point) { return dial(this); };
  }
  // The far ends so far, oldest first.
  std::vector<std::shared_ptr<tcp::socket>> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  static awaitable<Result<conn::ConnPtr>> dial(PairDial* self) {
    auto [client, server] = co_await test::TcpPair();
    {
      std::lock_guard lock(self->mu_);
      self->peers_.push_back(std::make_shared<tcp::socket>(std::move(server)));
    }
    co_return std::make_unique<conn::TcpConn>(std::move(client));
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> peers_;
};

// An idle connection whose peer ends it, resets it or sends what nobody asked for leaves the
// pool at once, closed, and the fill opens another; one that stays quiet stays.
TEST_F(PoolTest, IdleConnectionThatEndsLeavesAtOnceAndIsReplaced) {
  enum class Peer { kClose, kReset, kBytes };
  for (Peer how : {Peer::kClose, Peer::kReset, Peer::kBytes}) {
    SCOPED_TRACE(static_cast<int>(how));
    PairDial dial;
    // Passes far apart: only the first fills, unless a connection lived a whole pass.
    const PoolTimes times{.dial_limit = 12s, .after_failure = 1ms, .between_passes = 300ms};
    auto pool = NewPool(ioc_.get_executor(), 2, dial.func(), times);
    waitUntil([&] { return pool->Idle() == 2; });
    if (HasFatalFailure()) return;
    std::vector<std::shared_ptr<tcp::socket>> peers = dial.Peers();
    ASSERT_EQ(peers.size(), 2u);
    error_code ignored;
    switch (how) {
      case Peer::kClose:
        peers[0]->close(ignored);
        break;
      case Peer::kReset:
        peers[0]->set_option(tcp::socket::linger(true, 0), ignored);
        peers[0]->close(ignored);
        break;
      case Peer::kBytes:
        asio::write(*peers[0], asio::buffer("HTTP/1.1 200 OK\r\n\r\n", 19), ignored);
        break;
    }
    waitUntil([&] { return pool->Idle() == 1; });
    if (HasFatalFailure()) return;
    if (how == Peer::kBytes) {
      // Closed by the pool with the bytes unread: the far end reads a reset (or the end).
      char buf[32];
      error_code ec;
      peers[0]->non_blocking(false);
      peers[0]->read_some(asio::buffer(buf), ec);
      EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::eof) << ec.message();
    }
    waitUntil([&] { return pool->Idle() == 2 && dial.Peers().size() == 3; });
    if (HasFatalFailure()) return;
    // The quiet one and the new one are handed out, newest first.
    for (std::size_t want : {2u, 1u}) {
      Result<conn::ConnPtr> got = Run([](Pool& pool) -> awaitable<Result<conn::ConnPtr>> {
        bool from_idle = false;
        Result<conn::ConnPtr> conn = co_await pool.Get(Clock::now() + 5s, &from_idle);
        EXPECT_TRUE(from_idle);
        co_return conn;
      }(*pool));
      ASSERT_TRUE(got);
      EXPECT_EQ((*got)->LocalAddr(), dial.Peers()[want]->remote_endpoint());
      (*got)->Close();
    }
    pool->Close();
  }
}

// A connection taken by a coroutine of another io_context moves to that context: its I/O goes
// on once the pool's own context has stopped for good.
TEST_F(PoolTest, ConnectionTakenOnAnotherContextMovesThere) {
  if (!test::CanMoveSockets()) GTEST_SKIP() << "this system cannot move a socket between contexts";
  asio::io_context pool_context;
  PairDial dial;
  auto pool = NewPool(pool_context.get_executor(), 1, dial.func(), kQuick);
  auto guard = asio::make_work_guard(pool_context);
  std::thread pool_thread([&pool_context] { pool_context.run(); });
  waitUntil([&] { return pool->Idle() == 1; });
  if (HasFatalFailure()) {
    guard.reset();
    pool_context.stop();
    pool_thread.join();
    return;
  }
  auto take = [](Pool& pool) -> awaitable<conn::ConnPtr> {
    bool from_idle = false;
    Result<conn::ConnPtr> got = co_await pool.Get(Clock::now() + 30s, &from_idle);
    EXPECT_TRUE(from_idle);
    co_return got ? std::move(*got) : nullptr;
  };
  conn::ConnPtr conn = Run(take(*pool));
  pool->Close();
  guard.reset();
  pool_context.stop();
  pool_thread.join();
  ASSERT_TRUE(conn);
  ASSERT_NE(conn->PlainTcp(), nullptr);
  EXPECT_TRUE(SameContext(conn->PlainTcp()->get_executor(), ioc_.get_executor()));
  EXPECT_TRUE(SameContext(conn->get_executor(), ioc_.get_executor()));
  std::vector<std::shared_ptr<tcp::socket>> peers = dial.Peers();
  ASSERT_FALSE(peers.empty());
  asio::write(*peers.front(), asio::buffer("x", 1));
  auto read = [](conn::StreamConn& conn) -> awaitable<std::string> {
    conn.SetDeadline(Clock::now() + 30s);
    char byte;
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(&byte, 1), use_nothrow_awaitable);
    co_return ec ? ec.message() : std::string(&byte, n);
  };
  EXPECT_EQ(Run(read(*conn), 40s), "x");
  conn->Close();
}

// Gets on two threads race the ends of watched connections (their peers close them) and
// Close: whatever is handed out has nothing pending on the pool's strand any more (under
// TSan, the write below would race the watch otherwise), and nothing stays open.
TEST(PoolThreadsTest, GetRacesWatchEndsAndClose) {
  const int before = test::OpenSockets();  // -1 where sockets cannot be counted
  {
    asio::io_context ioc;
    PairDial dial;
    auto pool = NewPool(ioc.get_executor(), 4, dial.func(), kQuick);
    std::atomic<int> getters_done{0};
    std::atomic<int> handed{0};
    auto getter = [](Pool& pool, std::atomic<int>& handed,
                     std::atomic<int>& done) -> awaitable<void> {
      for (int i = 0; i < 150; ++i) {
        Result<conn::ConnPtr> conn = co_await pool.Get(Clock::now() + 5s);
        if (conn) {
          (*conn)->SetDeadline(Clock::now() + 1s);
          co_await asio::async_write(**conn, asio::buffer("x", 1), use_nothrow_awaitable);
          (*conn)->Close();
          ++handed;
        }
      }
      ++done;
    };
    auto killer = [](PairDial& dial, std::atomic<int>& done) -> awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (std::size_t i = 0; i < 3000 && done < 3; ++i) {
        auto peers = dial.Peers();
        if (!peers.empty()) {
          std::shared_ptr<tcp::socket> peer = peers[(i * 7919) % peers.size()];
          // Each far end is used on the executor that made it.
          asio::post(peer->get_executor(), [peer] {
            error_code ignored;
            peer->close(ignored);
          });
        }
        tick.expires_after(1ms);
        co_await tick.async_wait(use_nothrow_awaitable);
      }
    };
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(asio::make_strand(ioc), getter(*pool, handed, getters_done),
                     RethrowIfFailed{});
    asio::co_spawn(asio::make_strand(ioc), killer(dial, getters_done), RethrowIfFailed{});
    std::thread second([&ioc] { ioc.run(); });
    std::thread third([&ioc, &pool, &handed] {
      // Close from a thread of its own once Gets are under way.
      for (int i = 0; i < 10000 && handed < 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pool->Close();
    });
    ioc.run();  // ends once the getters, the killer and the fill task have
    second.join();
    third.join();
    EXPECT_EQ(getters_done, 3);
    EXPECT_EQ(pool->Idle(), 0u);
    for (const auto& peer : dial.Peers()) peer->close();
  }
  if (before >= 0) {
    EXPECT_EQ(test::OpenSockets(), before);
  }
}

}  // namespace
}  // namespace larchmoor::outbound
