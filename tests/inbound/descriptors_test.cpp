// What the listeners and the relay do when the process runs out of descriptors; POSIX only,
// where the limit can be lowered for a moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "fixture.hpp"
#include "outbound/dialer.hpp"
#include "relay_fixture.hpp"
#include "testing/ports.hpp"

namespace larchmoor::inbound::test {
namespace {

using ServerTest = InboundTest;
using RelayTest = InboundTest;

// Takes every descriptor the process may still open, under a soft limit lowered to a few past
// the first one taken, then frees `spare` of them again. Release (or the end of the object)
// closes them all and puts the old limit back.
class TakenDescriptors {
 public:
  explicit TakenDescriptors(std::size_t spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(null_fd, 0);
    taken_.push_back(null_fd);
    rlimit scarce = old_;
    scarce.rlim_cur = 0;
    for (int fd = ::dup(null_fd); fd >= 0 && taken_.size() < 100000; fd = ::dup(null_fd)) {
      taken_.push_back(fd);
      if (scarce.rlim_cur == 0) {  // from here on, only a few more
        scarce.rlim_cur = static_cast<rlim_t>(fd) + 8;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
      }
    }
    for (; spare > 0 && !taken_.empty(); --spare) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~TakenDescriptors() { Release(); }
  TakenDescriptors(const TakenDescriptors&) = delete;
  TakenDescriptors& operator=(const TakenDescriptors&) = delete;

  void Release() {
    if (released_) return;
    released_ = true;
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

  // How many are (or were) held.
  std::size_t count() const { return taken_.size(); }

 private:
  rlimit old_{};
  std::vector<int> taken_;
  bool released_ = false;
};

// Running out of descriptors makes accepting fail for a while; the port waits and accepts
// again once there are descriptors, instead of staying dead.
TEST_F(ServerTest, AcceptOutlivesRunningOutOfDescriptors) {
  auto server = Started(true, false, false);
  const unsigned short port = Port(*server, 0);
  // The same paths once with descriptors to spare: UBSan checks a type on first sight through
  // a pipe of its own, which it could not make below.
  EXPECT_TRUE(Serves(port));
  Run(Sleep(1ms));
  bool served = Run([&]() -> awaitable<bool> {
    // One descriptor for the client; the server then has none for accepting.
    TakenDescriptors taken(1);
    tcp::socket s = co_await Connect(port);
    co_await Sleep(100ms);  // several failed accepts
    taken.Release();
    co_await Send(s, Bytes(0x05, 0x01, 0x00));
    co_return co_await ReadN(s, 2) == Bytes(0x05, 0x00);
  }());
  EXPECT_TRUE(served);
  EXPECT_TRUE(Serves(port));
}

// With every descriptor taken no pipe can be made: the bytes go through a buffer instead.
TEST_F(RelayTest, MovesBytesWhenNoPipeCanBeMade) {
  Run([&]() -> awaitable<void> {
    // The same paths once with descriptors to spare: UBSan checks a type on first sight
    // through a pipe of its own, which it could not make below.
    for (Mode mode : kModes) {
      auto warm = co_await StartRelay(mode);
      co_await Send(warm->server, "warm");
      co_await ReadN(warm->app, 4);
      co_await FinishRelay(std::move(warm));
    }
    auto r = co_await StartRelay(Mode::kBothPlain);
    TakenDescriptors taken(0);
    const std::string data = Pattern(256 << 10, 'x');
    asio::co_spawn(co_await asio::this_coro::executor, SendAll(r->app, data), RethrowIfFailed{});
    const std::string got = co_await ReadN(r->server, data.size());
    taken.Release();
    EXPECT_TRUE(got == data) << got.size() << " bytes arrived";
    EXPECT_GT(taken.count(), 1u);
    co_await FinishRelay(std::move(r));
  }());
}

// A direct dial that finds no descriptor for its socket says so, rather than that it was
// cancelled, and works again once descriptors are back.
TEST_F(ServerTest, DialWithoutADescriptorReportsTheShortage) {
  larchmoor::test::TestUpstream echo = EchoUpstream();
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  // Once with descriptors to spare, for UBSan's first sight of the types (see above), a
  // failure among them.
  Result<conn::ConnPtr> before = Run(outbound::DialDirect(Clock::now() + kPatience, target));
  ASSERT_TRUE(before) << before.error().text();
  const std::string closed = "127.0.0.1:" + std::to_string(larchmoor::test::FreePort());
  ASSERT_FALSE(Run(outbound::DialDirect(Clock::now() + kPatience, closed)));
  TakenDescriptors taken(0);
  Result<conn::ConnPtr> starved = Run(outbound::DialDirect(Clock::now() + kPatience, target));
  taken.Release();
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().code().value(), EMFILE) << starved.error().text();
  EXPECT_EQ(starved.error().text(),
            "dial tcp " + target +
                ": socket: " + error_code(EMFILE, asio::error::get_system_category()).message());
  Result<conn::ConnPtr> after = Run(outbound::DialDirect(Clock::now() + kPatience, target));
  EXPECT_TRUE(after) << after.error().text();
}

}  // namespace
}  // namespace larchmoor::inbound::test
