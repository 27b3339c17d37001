#include "base/io_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace larchmoor {
namespace {

using namespace std::chrono_literals;

// Where each of `rounds` tasks posted to every context ran.
std::vector<std::vector<std::thread::id>> threadsOfContexts(IoThreads& io, int rounds) {
  std::vector<std::vector<std::future<std::thread::id>>> ran(io.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < io.size(); ++i) {
      ran[i].push_back(
          asio::post(io.At(i), asio::use_future([] { return std::this_thread::get_id(); })));
    }
  }
  std::vector<std::vector<std::thread::id>> ids(io.size());
  for (std::size_t i = 0; i < io.size(); ++i) {
    for (auto& f : ran[i]) {
      EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
      ids[i].push_back(f.get());
    }
  }
  return ids;
}

// Every context is run by one thread of its own, never by the caller's, and Next hands the
// contexts out in turn.
TEST(IoThreadsTest, EachContextHasOneThreadOfItsOwnAndNextTakesThemInTurn) {
  struct Case {
    std::size_t asked, contexts;
  } const cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    IoThreads io(c.asked);
    ASSERT_EQ(io.size(), c.contexts);
    std::set<std::thread::id> seen;
    for (const auto& ids : threadsOfContexts(io, 20)) {
      const std::set<std::thread::id> mine(ids.begin(), ids.end());
      EXPECT_EQ(mine.size(), 1u);
      seen.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(seen.size(), c.contexts);
    EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
    for (std::size_t round = 0; round < 2; ++round) {
      std::vector<asio::any_io_executor> handed;
      for (std::size_t i = 0; i < c.contexts; ++i) handed.push_back(io.Next());
      for (std::size_t i = 0; i < c.contexts; ++i) {
        std::size_t same = 0;
        for (const auto& ex : handed) same += SameContext(ex, io.At(i)) ? 1 : 0;
        EXPECT_EQ(same, 1u) << "context " << i << " in round " << round;
      }
    }
  }
  EXPECT_GE(IoThreads::DefaultCount(), 1u);
}

// Stop ends the threads although every context has work that never ends and its tasks keep
// posting more; Join then returns.
TEST(IoThreadsTest, StopEndsEveryThreadWhateverWorkIsLeft) {
  IoThreads io(2);
  std::vector<asio::steady_timer> never;
  for (std::size_t i = 0; i < io.size(); ++i) {
    never.emplace_back(io.At(i), Clock::time_point::max());
    never.back().async_wait([](error_code) {});
    asio::post(io.At(i), [ex = io.At(i)] {
      // Posts itself again and again until the context stops.
      struct Again {
        asio::any_io_executor ex;
        void operator()() const { asio::post(ex, *this); }
      };
      Again{ex}();
    });
  }
  io.Stop();
  io.Join();
  io.Stop();  // again: nothing happens
}

// A task left on one context at destruction may own a timer and a socket of another: all the
// work is discarded before any context's services go (ASan reports the use of a freed service
// otherwise), whichever order the contexts come in.
TEST(IoThreadsTest, DestructionDiscardsTasksHoldingObjectsOfOtherContexts) {
  for (std::size_t holder : {0u, 1u}) {
    SCOPED_TRACE(holder);
    std::promise<void> started;
    {
      IoThreads io(2);
      const asio::any_io_executor other = io.At(holder + 1);
      auto task = [](asio::any_io_executor other, std::promise<void>* started) -> awaitable<void> {
        asio::steady_timer foreign(other, Clock::time_point::max());
        tcp::socket socket(other);
        socket.open(tcp::v4());
        asio::steady_timer own(co_await asio::this_coro::executor, Clock::time_point::max());
        started->set_value();
        co_await own.async_wait(use_nothrow_awaitable);
      };
      asio::co_spawn(io.At(holder), task(other, &started), RethrowIfFailed{});
      ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    }
  }
}

}  // namespace
}  // namespace larchmoor
