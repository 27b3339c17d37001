#include "inbound/relay.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "inbound/http_proxy.hpp"
#include "relay_fixture.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::inbound::test {
namespace {

// The fixture of every relay case, here and in the POSIX-only descriptor cases.
using RelayTest = InboundTest;

TEST_F(RelayTest, CarriesBulkBothWaysAtOnce) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    const std::string up = Pattern(3 << 20, 'u');
    const std::string down = Pattern(3 << 20, 'd');
    Run([&]() -> awaitable<void> {
      auto r = co_await StartRelay(mode);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, SendAll(r->app, up), RethrowIfFailed{});
      asio::co_spawn(ex, SendAll(r->server, down), RethrowIfFailed{});
      std::string at_server = co_await ReadN(r->server, up.size());
      std::string at_app = co_await ReadN(r->app, down.size());
      EXPECT_TRUE(at_server == up) << "upload differs, " << at_server.size() << " bytes";
      EXPECT_TRUE(at_app == down) << "download differs, " << at_app.size() << " bytes";
      r->app.shutdown(tcp::socket::shutdown_send);
      r->server.shutdown(tcp::socket::shutdown_send);
      EXPECT_TRUE(co_await WaitEnded(r));
      const RelayUse use = relayUse();
      EXPECT_EQ(use.pipes_in_use, 0u);
      EXPECT_EQ(use.buffers_in_use, 0u);
    }());
  }
}

// The client's end of stream reaches a plain TCP server at once, while the server can still
// answer; two seconds later the relay ends the answering direction.
TEST_F(RelayTest, ClientEndHalfClosesPlainUpstreamAndStartsTheTail) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await StartRelay(mode);
      co_await Send(r->app, "request");
      r->app.shutdown(tcp::socket::shutdown_send);
      // Taken before the relay can see the end: the tail counts from a later moment.
      const auto shut = Clock::now();
      EXPECT_EQ(co_await ReadN(r->server, 7), "request");
      // Only a plain TCP upstream is half-closed; a wrapped one learns of it when closed.
      const bool plain_upstream = mode != Mode::kUpstreamWrapped;
      if (plain_upstream) co_await ExpectEndOfStream(r->server, "the client's end");
      co_await Send(r->server, "answer");  // within the tail
      EXPECT_EQ(co_await ReadN(r->app, 6), "answer");
      const bool ended = co_await WaitEnded(r);  // the server never ends: the tail does
      EXPECT_TRUE(ended) << "the tail never ended the relay";
      if (!ended) co_return;
      EXPECT_GE(r->ended - shut, kRelayTail) << "the relay ended before its tail had passed";
      if (!plain_upstream) {
        // Long after the client's end: had it been passed on, it would be there by now.
        EXPECT_FALSE(EndArrived(r->server)) << "a wrapped upstream was half-closed";
      }
    }());
  }
}

TEST_F(RelayTest, ServerEndReachesPlainClientAndStartsTheTail) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await StartRelay(mode);
      co_await Send(r->server, "bye");
      r->server.close();
      // Taken before the relay can see the end: the tail counts from a later moment.
      const auto closed = Clock::now();
      EXPECT_EQ(co_await ReadN(r->app, 3), "bye");
      const bool plain_client = mode != Mode::kClientWrapped;
      if (plain_client) co_await ExpectEndOfStream(r->app, "the server's end");
      const bool ended = co_await WaitEnded(r);  // the client never ends
      EXPECT_TRUE(ended) << "the tail never ended the relay";
      if (!ended) co_return;
      EXPECT_GE(r->ended - closed, kRelayTail) << "the relay ended before its tail had passed";
      if (!plain_client) {
        EXPECT_FALSE(EndArrived(r->app)) << "a wrapped client was half-closed";
      }
    }());
  }
}

// Nobody sends for longer than the tail: no deadline ends the relay, and it holds neither a
// pipe nor a copy buffer while it waits.
TEST_F(RelayTest, IdleRelayHoldsNothingAndHasNoLimit) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await StartRelay(mode);
      const std::string burst = Pattern(1 << 20, 'b');
      asio::co_spawn(co_await asio::this_coro::executor, SendAll(r->app, burst), RethrowIfFailed{});
      EXPECT_TRUE(co_await ReadN(r->server, burst.size()) == burst);
      // Timers never fire early: a limit that ran from any earlier moment has passed by then.
      co_await Sleep(kRelayTail + 500ms);
      const RelayUse use = relayUse();
      EXPECT_EQ(use.pipes_in_use, 0u);
      EXPECT_EQ(use.buffers_in_use, 0u);
      EXPECT_FALSE(r->done);
      co_await Send(r->server, "still");
      EXPECT_EQ(co_await ReadN(r->app, 5), "still");
      co_await Send(r->app, "here");
      EXPECT_EQ(co_await ReadN(r->server, 4), "here");
      co_await FinishRelay(std::move(r));
    }());
  }
}

// A client that sends more than one turn of the relay moves, and then waits for an answer:
// what is still queued after a turn must go on without the client sending anything more.
// The server reads only once everything has been sent, so the data piles up in the socket
// buffers and the relay drains it in long turns.
TEST_F(RelayTest, DrainsWhatIsQueuedAfterALongTurn) {
  for (Mode mode : kModes) {
    for (std::size_t size : {std::size_t{5} << 20, std::size_t{9} << 20, std::size_t{17} << 20}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ", " + std::to_string(size >> 20) + " MiB");
      const std::string data = Pattern(size, 'q');
      Run([&]() -> awaitable<void> {
        auto r = co_await StartRelay(mode);
        asio::co_spawn(co_await asio::this_coro::executor, SendAll(r->app, data),
                       RethrowIfFailed{});
        co_await Sleep(300ms);
        const std::string got = co_await ReadN(r->server, data.size());
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        co_await FinishRelay(std::move(r));
      }());
    }
  }
}

TEST_F(RelayTest, EarlyBytesGoFirst) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await StartRelay(mode, "early;");
      co_await Send(r->app, "later");
      EXPECT_EQ(co_await ReadN(r->server, 11), "early;later");
      co_await FinishRelay(std::move(r));
    }());
  }
}

// Through the handlers: a client on the loopback HTTP port is plain TCP and sees the server's
// end at once; a client of the LAN port is not half-closed and sees it when the relay ends.
TEST_F(RelayTest, HalfCloseReachesPlainClientsOnly) {
  // What the origin saw of its one connection at a time.
  struct Seen {
    Clock::time_point shut{};  // just before it half-closed
    std::string received;      // after that, until its connection ended
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  larchmoor::test::TestUpstream origin(
      ioc_.get_executor(), [seen](tcp::socket s, std::size_t) -> awaitable<void> {
        *seen = Seen{};
        co_await Send(s, "bye");
        seen->shut = Clock::now();
        s.shutdown(tcp::socket::shutdown_send);
        char buf[64];
        for (int i = 0; i < 100; ++i) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
          seen->received.append(buf, n);
          if (ec) break;
        }
        seen->ended = true;
      });
  auto server = Started(false, true, true, [](Server& s) { s.LANReachesLoopback = true; });
  for (bool lan : {false, true}) {
    SCOPED_TRACE(lan ? "LAN port" : "HTTP port");
    Run([&]() -> awaitable<void> {
      tcp::socket s = co_await Connect(Port(*server, lan ? 1 : 0));
      co_await Send(s, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n" +
                           "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
      EXPECT_EQ(co_await ReadN(s, kReplyEstablished.size()), kReplyEstablished);
      ReadResult got = co_await ReadToEnd(s);
      EXPECT_EQ(got.data, "bye");
      EXPECT_TRUE(got.ended);
      if (lan) {
        // The relay's tail started after the origin's end, and the handler closed the client
        // only once the relay was over.
        EXPECT_GE(Clock::now() - seen->shut, kRelayTail);
      } else {
        // Still within the tail: the upload runs on after the end was passed on.
        co_await Send(s, "late");
        const std::function<bool()> ended = [seen] { return seen->ended; };
        EXPECT_TRUE(co_await WaitFor(ended));
        EXPECT_EQ(seen->received, "late");
      }
    }());
  }
}

}  // namespace
}  // namespace larchmoor::inbound::test
