#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <type_traits>

#include "base/asio.hpp"

namespace larchmoor::test {

// Runs coroutines on a private io_context, each for at most a bound, so that a test that
// would hang fails instead. The bound only guards against a hang: it is far longer than any
// task needs on a loaded machine.
class CoTest : public ::testing::Test {
 protected:
  template <class T>
  T Run(awaitable<T> task, std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    bool done = false;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
      runUntil(done, bound);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> result;
      asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
        done = true;
      });
      runUntil(done, bound);
      if (failure) std::rethrow_exception(failure);
      return std::move(*result);
    }
  }

  asio::io_context ioc_;

 private:
  void runUntil(const bool& done, std::chrono::milliseconds bound);
};

}  // namespace larchmoor::test
