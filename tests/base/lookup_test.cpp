#include "base/lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/co_test.hpp"

namespace larchmoor {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<asio::ip::address>;

// A resolver whose lookups of names beginning with "held" wait until released (at most 20 s,
// so that a test that fails does not hang); every name resolves to 127.0.0.1. Counts the
// lookups of each name. Shared with the lookup threads, which may outlive a failed test.
struct HeldResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int held = 0;  // lookups waiting now
  std::map<std::string, int> calls;

  static ResolveFn fn(std::shared_ptr<HeldResolver> r) {
    return [r](const std::string& host) -> Result<Addresses> {
      std::unique_lock lock(r->mu);
      ++r->calls[host];
      if (host.starts_with("held")) {
        ++r->held;
        r->cv.notify_all();
        r->cv.wait_for(lock, 20s, [&] { return r->released; });
        --r->held;
      }
      return Addresses{asio::ip::make_address("127.0.0.1")};
    };
  }
  // Whether n lookups are waiting at once, within a bound.
  bool waitHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return held >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  int callsOf(const std::string& host) {
    std::lock_guard lock(mu);
    return calls[host];
  }
};

class LookupServiceTest : public test::CoTest {
 protected:
  void TearDown() override { resolver_->release(); }

  // Polls (bounded) until the service has no thread left: every thread has handed its
  // answers over and ended.
  static bool threadsEnd(const LookupService& service) {
    for (int i = 0; i < 2000 && service.Threads() > 0; ++i) std::this_thread::sleep_for(5ms);
    return service.Threads() == 0;
  }

  // A lookup left waiting on ioc_; its answer goes to slot.
  void spawn(LookupService& service, std::string host, Clock::time_point deadline,
             std::optional<Result<Addresses>>& slot) {
    asio::co_spawn(ioc_, service.Lookup(std::move(host), deadline),
                   [&slot](std::exception_ptr e, Result<Addresses> r) {
                     slot.emplace(e ? std::unexpected(Error(ExceptionText(e))) : std::move(r));
                   });
  }

  // Runs ioc_ until every slot has its answer (bounded).
  void runUntilAnswered(std::span<std::optional<Result<Addresses>>> slots) {
    auto answered = [&] {
      return std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
    };
    const auto until = Clock::now() + 60s;
    ioc_.restart();
    while (!answered() && Clock::now() < until) ioc_.run_one_for(10ms);
  }

  std::shared_ptr<HeldResolver> resolver_ = std::make_shared<HeldResolver>();
};

awaitable<Result<Addresses>> lookUp(LookupService& service, std::string host,
                                    Clock::time_point deadline = {}) {
  co_return co_await service.Lookup(std::move(host), deadline);
}

TEST_F(LookupServiceTest, ConcurrentLookupsOfOneNameShareAQuery) {
  LookupService service(HeldResolver::fn(resolver_));
  std::vector<std::optional<Result<Addresses>>> got(3);
  for (auto& slot : got) spawn(service, "held.test", {}, slot);
  ioc_.poll();  // all three are waiting
  ASSERT_TRUE(resolver_->waitHeld(1));
  resolver_->release();
  runUntilAnswered(got);
  for (const auto& r : got) {
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, Addresses{asio::ip::make_address("127.0.0.1")});
  }
  EXPECT_EQ(resolver_->callsOf("held.test"), 1);
}

TEST_F(LookupServiceTest, AWaiterLeavesAtItsDeadlineAndALateAnswerGoesNowhere) {
  LookupService service(HeldResolver::fn(resolver_), {.idle = 10ms});
  const auto start = Clock::now();
  Result<Addresses> got = Run(lookUp(service, "held.test", Clock::now() + 100ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  EXPECT_EQ(got.error().text(),
            "lookup held.test: " + error_code(asio::error::timed_out).message());
  EXPECT_LT(Clock::now() - start, 10s);  // not the resolver's 20 s
  ASSERT_TRUE(resolver_->waitHeld(1));   // still in the resolver
  // Another name is answered meanwhile, on a thread of its own.
  got = Run(lookUp(service, "other.test", Clock::now() + 10s));
  ASSERT_TRUE(got) << got.error().text();
  resolver_->release();
  EXPECT_TRUE(threadsEnd(service));
  ioc_.poll();  // anything the late answer could have left behind
  // A deadline that has passed gives no lookup at all.
  got = Run(lookUp(service, "third.test", Clock::now() - 1s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  EXPECT_EQ(resolver_->callsOf("third.test"), 0);
}

// Names that hang take every thread and then the queue; past both, a lookup fails at once
// instead of adding memory. A waiter that gives up takes its name out of the queue.
TEST_F(LookupServiceTest, ThreadsAndQueueAreBounded) {
  LookupService service(HeldResolver::fn(resolver_), {.threads = 2, .queued = 3, .idle = 10ms});
  std::vector<std::optional<Result<Addresses>>> got(5);
  // Two names take the two threads, then three wait in the queue.
  for (std::size_t i = 0; i < 2; ++i) spawn(service, "held" + std::to_string(i), {}, got[i]);
  ioc_.poll();
  ASSERT_TRUE(resolver_->waitHeld(2));
  for (std::size_t i = 2; i < 4; ++i) spawn(service, "held" + std::to_string(i), {}, got[i]);
  spawn(service, "held4", Clock::now() + 200ms, got[4]);
  ioc_.poll();
  EXPECT_EQ(service.Threads(), 2u);

  // Two running, three queued: one more name is refused at once.
  Result<Addresses> refused = Run(lookUp(service, "held-refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "lookup held-refused: too many names waiting for a lookup");
  // Waiter 4 gives up at its deadline, which makes room in the queue.
  runUntilAnswered(std::span(got).subspan(4));
  ASSERT_TRUE(got[4]);
  ASSERT_FALSE(*got[4]);
  EXPECT_EQ((*got[4]).error().code(), asio::error::timed_out);
  Result<Addresses> queued = Run(lookUp(service, "held-fits", Clock::now() + 50ms));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().code(), asio::error::timed_out);

  resolver_->release();
  runUntilAnswered(got);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i] && *got[i]);
  }
  // Those that left the queue were never looked up.
  for (const char* name : {"held4", "held-fits", "held-refused"})
    EXPECT_EQ(resolver_->callsOf(name), 0);
  EXPECT_LE(service.Threads(), 2u);
  EXPECT_TRUE(threadsEnd(service));
}

// The io_context of a caller may go while its lookup is still in the resolver: the answer
// that comes later must not reach it (ASan reports any use of what it freed).
TEST_F(LookupServiceTest, ACallersContextMayGoWhileItsLookupRuns) {
  LookupService service(HeldResolver::fn(resolver_), {.idle = 10ms});
  auto ignore = [](std::exception_ptr, const Result<Addresses>&) {};
  {
    asio::io_context caller;
    auto strand = asio::make_strand(caller);
    for (Clock::time_point deadline : {Clock::time_point{}, Clock::now() + 60s}) {
      asio::co_spawn(strand, lookUp(service, "held.test", deadline), ignore);
      asio::co_spawn(caller, lookUp(service, "held-too.test", deadline), ignore);
    }
    caller.poll();
    ASSERT_TRUE(resolver_->waitHeld(2));
  }
  resolver_->release();
  EXPECT_TRUE(threadsEnd(service));
}

// A lookup raced against something that ends first (an awaitable operator) gives way at once,
// not when the resolver answers.
TEST_F(LookupServiceTest, ACancelledWaitEndsAtOnce) {
  using asio::experimental::awaitable_operators::operator||;
  LookupService service(HeldResolver::fn(resolver_), {.idle = 10ms});
  auto race = [&]() -> awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto winner = co_await (service.Lookup("held.test", Clock::time_point{}) ||
                            timer.async_wait(use_nothrow_awaitable));
    co_return winner.index();
  };
  const auto start = Clock::now();
  EXPECT_EQ(Run(race()), 1u);
  EXPECT_LT(Clock::now() - start, 10s);  // not the resolver's 20 s
  ASSERT_TRUE(resolver_->waitHeld(1));
  resolver_->release();
  EXPECT_TRUE(threadsEnd(service));
}

// Callers on an io_context run by several threads, with deadlines that fall about when the
// answers come: each caller is answered once, by its answer or its deadline.
TEST_F(LookupServiceTest, AnswersAndDeadlinesMeetOnSeveralThreads) {
  LookupService service(
      [](const std::string&) -> Result<Addresses> {
        std::this_thread::sleep_for(2ms);  // a resolver that takes a moment
        return Addresses{asio::ip::make_address("127.0.0.1")};
      },
      {.threads = 4, .idle = 10ms});
  constexpr int kLookups = 200;
  asio::io_context shared;
  auto work = asio::make_work_guard(shared);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&shared] { shared.run(); });
  std::atomic<int> answered{0}, timed_out{0}, done{0};
  std::promise<void> finished;
  for (int i = 0; i < kLookups; ++i) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(1 + i % 5);
    asio::co_spawn(shared, service.Lookup("name" + std::to_string(i % 10) + ".test", deadline),
                   [&](std::exception_ptr e, Result<Addresses> r) {
                     if (!e && r) ++answered;
                     if (!e && !r && r.error().code() == asio::error::timed_out) ++timed_out;
                     if (++done == kLookups) finished.set_value();
                   });
  }
  EXPECT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
  work.reset();
  shared.stop();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered + timed_out, kLookups);
  EXPECT_TRUE(threadsEnd(service));
}

// A failure names the name it was for, and the resolver's code stays retrievable.
TEST_F(LookupServiceTest, AFailedLookupNamesTheName) {
  LookupService service([](const std::string&) -> Result<Addresses> {
    return std::unexpected(Error::FromCode(asio::error::host_not_found));
  });
  Result<Addresses> got = Run(lookUp(service, "nowhere.test"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::host_not_found);
  EXPECT_EQ(got.error().text(),
            "lookup nowhere.test: " + error_code(asio::error::host_not_found).message());
}

TEST_F(LookupServiceTest, AResolverThatThrowsFailsThatLookup) {
  LookupService service([](const std::string& host) -> Result<Addresses> {
    if (host == "throws.test") throw std::runtime_error("resolver broke");
    return Addresses{asio::ip::make_address("::1")};
  });
  Result<Addresses> got = Run(lookUp(service, "throws.test"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "lookup throws.test: resolver broke");
  got = Run(lookUp(service, "fine.test"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Addresses{asio::ip::make_address("::1")});
}

TEST_F(LookupServiceTest, TheCallerResumesOnItsOwnExecutor) {
  LookupService service(HeldResolver::fn(resolver_));
  auto strand = asio::make_strand(ioc_);
  auto check = [&]() -> awaitable<bool> {
    co_await service.Lookup("a.test", Clock::now() + 10s);
    co_return strand.running_in_this_thread();
  };
  EXPECT_TRUE(Run(asio::co_spawn(strand, check(), asio::use_awaitable)));
}

TEST(SystemLookupTest, LooksUpTheLocalName) {
  asio::io_context ioc;
  std::optional<Result<Addresses>> got;
  asio::co_spawn(ioc, LookupService::System().Lookup("localhost", Clock::now() + 30s),
                 [&](std::exception_ptr e, Result<Addresses> r) {
                   if (!e) got.emplace(std::move(r));
                 });
  ioc.run_for(60s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << (*got).error().text();
  EXPECT_FALSE((*got)->empty());
  for (const asio::ip::address& a : **got) EXPECT_TRUE(a.is_loopback()) << a;
}

}  // namespace
}  // namespace larchmoor
