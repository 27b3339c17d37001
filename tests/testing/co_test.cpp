/*
 * Runs the fixture's io_context one handler at a time until done is set, and throws if the bound
 * passes first.
 */
#include "testing/co_test.hpp"

#include <stdexcept>

namespace larchmoor::test {

void CoTest::runUntil(const bool& done, std::chrono::milliseconds bound) {
  ioc_.restart();
  const auto until = Clock::now() + bound;
  while (!done && Clock::now() < until) {
    if (ioc_.run_one_until(until) == 0 && ioc_.stopped()) ioc_.restart();
  }
  if (!done) throw std::runtime_error("task did not finish within its bound");
}

}  // namespace larchmoor::test
