#include "outbound/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/co_test.hpp"
#include "testing/scripted_conn.hpp"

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

}  // namespace
}  // namespace larchmoor::outbound
