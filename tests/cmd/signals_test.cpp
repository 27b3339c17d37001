#include "cmd/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
  EXPECT_TRUE(handled(SIGINT));
}

// A splice into a socket its peer has reset, or a log line to a standard output whose reader
// has gone, would otherwise end the process.
TEST(BrokenPipeTest, AWriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  IgnoreBrokenPipes();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace larchmoor::cmd
