#include "conn/tcp_conn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rebind_check.hpp"
#include "testing/co_test.hpp"
#include "testing/tcp_pair.hpp"

namespace larchmoor::conn {
namespace {

using namespace std::chrono_literals;

class TcpConnTest : public test::CoTest {
 protected:
  // A TcpConn for the client end of a loopback pair, and the raw server end.
  struct Pair {
    std::unique_ptr<TcpConn> conn;
    tcp::socket peer;
  };
  static awaitable<Pair> makePair() {
    auto [client, server] = co_await test::TcpPair();
    co_return Pair{std::make_unique<TcpConn>(std::move(client)), std::move(server)};
  }
};

TEST_F(TcpConnTest, ReadPendingPastTheDeadlineFailsWithTimedOut) {
  auto task = []() -> awaitable<void> {
    Pair p = co_await makePair();
    p.conn->SetDeadline(Clock::now() + 50ms);
    char buf[16];
    auto [ec, n] = co_await p.conn->async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_EQ(n, 0u);
    // Later operations fail as well until the deadline is set again.
    auto [ec2, n2] = co_await p.conn->async_write_some(asio::buffer("x", 1), use_nothrow_awaitable);
    EXPECT_EQ(ec2, asio::error::timed_out);
  };
  Run(task());
}

TEST_F(TcpConnTest, WritePendingPastTheDeadlineFailsWithTimedOut) {
  auto task = []() -> awaitable<void> {
    Pair p = co_await makePair();
    // The peer never reads, so the socket buffers fill and the write stays pending.
    std::vector<char> big(64 << 20, 'x');
    p.conn->SetDeadline(Clock::now() + 100ms);
    auto [ec, n] = co_await asio::async_write(*p.conn, asio::buffer(big), use_nothrow_awaitable);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_LT(n, big.size());
  };
  Run(task());
}

TEST_F(TcpConnTest, DeadlineInThePastAppliesAtOnceAndClearingLiftsIt) {
  auto task = []() -> awaitable<void> {
    Pair p = co_await makePair();
    co_await asio::async_write(p.peer, asio::buffer("hello", 5), asio::use_awaitable);
    p.conn->SetDeadline(Clock::now() - 1s);
    char buf[16];
    auto [ec, n] = co_await p.conn->async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_EQ(ec, asio::error::timed_out);
    p.conn->SetDeadline(Clock::time_point{});
    auto [ec2, n2] =
        co_await asio::async_read(*p.conn, asio::buffer(buf, 5), use_nothrow_awaitable);
    EXPECT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(std::string(buf, n2), "hello");
  };
  Run(task());
}

TEST_F(TcpConnTest, ClearedOrMovedDeadlineDoesNotEndARead) {
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "cleared" : "moved later");
    auto task = [](bool clear) -> awaitable<void> {
      Pair p = co_await makePair();
      p.conn->SetDeadline(Clock::now() + 20ms);
      p.conn->SetDeadline(clear ? Clock::time_point{} : Clock::now() + 1h);
      // The peer answers well after the first deadline would have fired.
      asio::steady_timer later(co_await asio::this_coro::executor, 200ms);
      co_await later.async_wait(asio::use_awaitable);
      co_await asio::async_write(p.peer, asio::buffer("late", 4), asio::use_awaitable);
      char buf[4];
      auto [ec, n] = co_await asio::async_read(*p.conn, asio::buffer(buf), use_nothrow_awaitable);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string(buf, n), "late");
    };
    Run(task(clear));
  }
}

TEST_F(TcpConnTest, CloseEndsAPendingReadAsAborted) {
  auto task = []() -> awaitable<void> {
    Pair p = co_await makePair();
    p.conn->SetDeadline(Clock::now() + 1h);
    asio::post(co_await asio::this_coro::executor, [c = p.conn.get()] { c->Close(); });
    char buf[4];
    auto [ec, n] = co_await p.conn->async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
  };
  Run(task());
}

TEST_F(TcpConnTest, ShutdownSendHalfCloses) {
  auto task = []() -> awaitable<void> {
    Pair p = co_await makePair();
    EXPECT_EQ(p.conn->PlainTcp() != nullptr, true);
    p.conn->ShutdownSend();
    char buf[4];
    auto [ec, n] = co_await p.peer.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_EQ(ec, asio::error::eof);
    // The other direction still carries bytes.
    co_await asio::async_write(p.peer, asio::buffer("back", 4), asio::use_awaitable);
    auto [ec2, n2] = co_await asio::async_read(*p.conn, asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(std::string(buf, n2), "back");
    EXPECT_EQ(p.conn->RemoteAddr(), p.peer.local_endpoint());
    EXPECT_EQ(p.conn->LocalAddr(), p.peer.remote_endpoint());
  };
  Run(task());
}

TEST_F(TcpConnTest, RebindMovesCompletionsAndTheDeadlineToTheNewOwner) {
  auto a = asio::make_strand(ioc_);
  auto b = asio::make_strand(ioc_);
  auto task = [](auto a, auto b) -> awaitable<void> {
    auto [client, server] = co_await test::TcpPair();
    auto conn = std::make_unique<TcpConn>(tcp::socket(a, tcp::v4(), client.release()));
    conn->Rebind(b);
    EXPECT_EQ(conn->get_executor(), asio::any_io_executor(b));
    // A handler without an executor of its own completes on the owner's.
    bool on_b = false, done = false;
    asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
    char buf[1];
    conn->async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) {
      on_b = b.running_in_this_thread();
      EXPECT_EQ(ec, asio::error::timed_out);
      done = true;
      wake.cancel();
    });
    asio::post(b, [&] { conn->SetDeadline(Clock::now() + 20ms); });
    co_await wake.async_wait(use_nothrow_awaitable);
    EXPECT_TRUE(done);
    EXPECT_TRUE(on_b);
  };
  Run(task(a, b));
}

// Rebound to an executor of another io_context, the connection leaves its old one out: its
// socket and its deadline's timer move, so that a pending deadline, a read and a write all
// complete with only the new context running (the old one is never run again).
TEST_F(TcpConnTest, RebindToAnotherContextMovesTheSocketAndThePendingDeadline) {
  if (!test::CanMoveSockets()) GTEST_SKIP() << "this system cannot move a socket between contexts";
  auto make = []() -> awaitable<std::optional<Pair>> { co_return co_await makePair(); };
  asio::io_context owner, peer_context;  // before the connection, which ends up on them
  Pair p = *Run(make());
  tcp::socket peer(peer_context, tcp::v4(), p.peer.release());
  p.conn->SetDeadline(Clock::now() + 200ms);  // pending on the old context
  p.conn->Rebind(owner.get_executor());
  ASSERT_NE(p.conn->PlainTcp(), nullptr);
  EXPECT_TRUE(SameContext(p.conn->PlainTcp()->get_executor(), owner.get_executor()));
  EXPECT_TRUE(SameContext(p.conn->get_executor(), owner.get_executor()));

  const auto [got, heard] = test::PingAfterRebind(*p.conn, owner, peer_context, peer);
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(heard, "ping");
}

// The watch of an idle connection: the peer's end, a reset, or data that waits (and stays
// to be read); cancelled, it ends with operation_aborted and the connection goes on.
TEST_F(TcpConnTest, WatchReportsTheEndOfTheConnectionOrWaitingData) {
  enum class Peer { kClose, kReset, kData, kNothing };
  struct Case {
    const char* name;
    Peer peer;
    error_code want;
  } const cases[] = {
      {"close", Peer::kClose, asio::error::eof},
      {"reset", Peer::kReset, asio::error::connection_reset},
      {"data", Peer::kData, error_code()},
      {"nothing, cancelled", Peer::kNothing, asio::error::operation_aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = [](Case c) -> awaitable<void> {
      Pair p = co_await makePair();
      asio::cancellation_signal stop;
      std::optional<error_code> watched;
      p.conn->async_watch_idle(
          asio::bind_cancellation_slot(stop.slot(), [&watched](error_code ec) { watched = ec; }));
      co_await asio::post(asio::use_awaitable);
      EXPECT_FALSE(watched);
      error_code ignored;
      switch (c.peer) {
        case Peer::kClose:
          p.peer.close(ignored);
          break;
        case Peer::kReset:
          p.peer.set_option(tcp::socket::linger(true, 0), ignored);
          p.peer.close(ignored);
          break;
        case Peer::kData:
          co_await asio::async_write(p.peer, asio::buffer("data", 4), asio::use_awaitable);
          break;
        case Peer::kNothing:
          stop.emit(asio::cancellation_type::terminal);
          break;
      }
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !watched; ++i) {
        tick.expires_after(5ms);
        co_await tick.async_wait(use_nothrow_awaitable);
      }
      EXPECT_TRUE(watched);
      if (!watched) co_return;
      EXPECT_EQ(*watched, c.want) << watched->message();
      if (c.peer == Peer::kData || c.peer == Peer::kNothing) {  // nothing was taken
        if (c.peer == Peer::kNothing)
          co_await asio::async_write(p.peer, asio::buffer("data", 4), asio::use_awaitable);
        char buf[4];
        auto [ec, n] = co_await asio::async_read(*p.conn, asio::buffer(buf), use_nothrow_awaitable);
        EXPECT_EQ(std::string(buf, n), "data");
      }
    };
    Run(task(c));
  }
}

}  // namespace
}  // namespace larchmoor::conn
