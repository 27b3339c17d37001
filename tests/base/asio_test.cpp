#include "base/asio.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace larchmoor {
namespace {

// A task that owns `held` and throws `thrown` once it has waited its turn.
template <class Exception>
awaitable<int> throwing(std::shared_ptr<int> held, Exception thrown) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw thrown;
  co_return *held;
}

// What a task threw ends that task: the io_context runs on, what the task owned is released,
// and the report is made once with the exception's text.
TEST(ContainFailureTest, EndsTheTaskThatThrewOnly) {
  asio::io_context ioc;
  std::vector<std::string> reports;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  asio::co_spawn(ioc, throwing(std::move(held), std::length_error("field value too large")),
                 ContainFailure{[&](std::string_view what) { reports.emplace_back(what); }});
  asio::co_spawn(ioc, throwing(std::make_shared<int>(2), std::bad_alloc()), ContainFailure{});
  asio::co_spawn(ioc, throwing(std::make_shared<int>(3), 42),
                 ContainFailure{[&](std::string_view what) { reports.emplace_back(what); }});
  // A report that itself throws is swallowed too.
  asio::co_spawn(ioc, throwing(std::make_shared<int>(4), std::runtime_error("x")),
                 ContainFailure{[](std::string_view) { throw std::runtime_error("log full"); }});
  bool later = false;
  asio::post(ioc, [&] { asio::post(ioc, [&] { later = true; }); });
  EXPECT_NO_THROW(ioc.run());
  EXPECT_TRUE(later) << "the io_context stopped";
  EXPECT_TRUE(watch.expired()) << "what the task owned was kept";
  EXPECT_EQ(reports, (std::vector<std::string>{"field value too large", "unknown exception"}));
}

// A task that ends without an exception reports nothing.
TEST(ContainFailureTest, SilentWhenNothingWasThrown) {
  asio::io_context ioc;
  int reports = 0;
  auto fine = []() -> awaitable<int> { co_return 7; };
  asio::co_spawn(ioc, fine(), ContainFailure{[&](std::string_view) { ++reports; }});
  ioc.run();
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace larchmoor
