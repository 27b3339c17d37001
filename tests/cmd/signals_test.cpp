#include "cmd/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace larchmoor::cmd {
namespace {

bool handled(int signo) {
  struct sigaction current {};
  sigaction(signo, nullptr, &current);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// The subscription is for the rest of the process, so this is the one test that waits.
TEST(StopSignalTest, FirstSignalEndsTheWaitAndLaterOnesChangeNothing) {
  ASSERT_FALSE(handled(SIGINT));
  // Shared so that a waiter left behind by a failure never touches a dead frame.
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> waited = returned->get_future();
  std::thread waiter([returned] {
    WaitForStopSignal();
    returned->set_value();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(handled(SIGINT) && handled(SIGTERM)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  if (!handled(SIGINT) || !handled(SIGTERM)) {
    waiter.detach();
    FAIL() << "the signals were never subscribed to";
  }
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // raise returns only after the handler has run in this thread.
  ASSERT_EQ(raise(SIGTERM), 0);
  if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    waiter.detach();
    FAIL() << "the wait did not end";
  }
  waiter.join();

  // With the default handling back, either of these would end the test process.
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  StopFinished();
  EXPECT_TRUE(handled(SIGINT));
}

}  // namespace
}  // namespace larchmoor::cmd
