#include "inbound/relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "conn/tcp_conn.hpp"
#include "fixture.hpp"
#include "inbound/http_proxy.hpp"
#include "inbound/peek_conn.hpp"
#include "testing/tcp_pair.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::inbound::test {
namespace {

// Which ends of the relay are plain TCP: both (bytes move inside the kernel), or one of them
// wrapped (bytes are copied through buffers).
enum class Mode { kBothPlain, kClientWrapped, kUpstreamWrapped };

const char* name(Mode m) {
  switch (m) {
    case Mode::kBothPlain:
      return "both plain TCP";
    case Mode::kClientWrapped:
      return "client wrapped";
    case Mode::kUpstreamWrapped:
      return "upstream wrapped";
  }
  return "";
}
constexpr Mode kModes[] = {Mode::kBothPlain, Mode::kClientWrapped, Mode::kUpstreamWrapped};

// A relay between a client application and a server, both real sockets on loopback; the
// relay's own ends are `client` and `upstream`.
struct Relay {
  tcp::socket app;
  conn::ConnPtr client;
  conn::ConnPtr upstream;
  tcp::socket server;
  bool done = false;
  Clock::time_point ended{};
};

conn::ConnPtr wrapIf(bool wrap, tcp::socket socket) {
  conn::ConnPtr c = std::make_unique<conn::TcpConn>(std::move(socket));
  if (!wrap) return c;
  return newPeekConn(std::move(c), PeekBuffer{});  // nothing peeked: a plain pass-through
}

awaitable<void> runRelay(Relay& r, std::string early) {
  co_await pipeReaders(*r.client, std::move(early), *r.upstream);
  r.done = true;
  r.ended = Clock::now();
}

// Makes the sockets and starts the relay.
awaitable<std::unique_ptr<Relay>> startRelay(Mode mode, std::string early = "") {
  auto [app, client] = co_await larchmoor::test::TcpPair();
  auto [upstream, server] = co_await larchmoor::test::TcpPair();
  auto r = std::make_unique<Relay>(
      Relay{std::move(app), wrapIf(mode == Mode::kClientWrapped, std::move(client)),
            wrapIf(mode == Mode::kUpstreamWrapped, std::move(upstream)), std::move(server)});
  asio::co_spawn(co_await asio::this_coro::executor, runRelay(*r, std::move(early)),
                 RethrowIfFailed{});
  co_return r;
}

awaitable<void> waitDone(Relay& r, std::chrono::milliseconds bound) {
  for (auto until = Clock::now() + bound; !r.done && Clock::now() < until;) co_await Sleep(5ms);
}

// Ends both outer sockets and waits for the relay; a relay that does not end is leaked
// rather than freed under its task.
awaitable<void> finish(std::unique_ptr<Relay> r) {
  error_code ignored;
  r->app.close(ignored);
  r->server.close(ignored);
  co_await waitDone(*r, 5s);
  EXPECT_TRUE(r->done) << "the relay did not end";
  if (!r->done) r.release();
}

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
  return out;
}

awaitable<void> sendAll(tcp::socket& s, const std::string& data) { co_await Send(s, data); }

class RelayTest : public InboundTest {};

TEST_F(RelayTest, CarriesBulkBothWaysAtOnce) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(name(mode));
    const std::string up = pattern(3 << 20, 'u');
    const std::string down = pattern(3 << 20, 'd');
    Run([&]() -> awaitable<void> {
      auto r = co_await startRelay(mode);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, sendAll(r->app, up), RethrowIfFailed{});
      asio::co_spawn(ex, sendAll(r->server, down), RethrowIfFailed{});
      std::string at_server = co_await ReadN(r->server, up.size(), 15s);
      std::string at_app = co_await ReadN(r->app, down.size(), 15s);
      EXPECT_TRUE(at_server == up) << "upload differs, " << at_server.size() << " bytes";
      EXPECT_TRUE(at_app == down) << "download differs, " << at_app.size() << " bytes";
      r->app.shutdown(tcp::socket::shutdown_send);
      r->server.shutdown(tcp::socket::shutdown_send);
      co_await waitDone(*r, 5s);
      EXPECT_TRUE(r->done);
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
    SCOPED_TRACE(name(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await startRelay(mode);
      co_await Send(r->app, "request");
      r->app.shutdown(tcp::socket::shutdown_send);
      const auto shut = Clock::now();
      ReadResult at_server = co_await ReadToEnd(r->server, 1s);
      EXPECT_EQ(at_server.data, "request");
      // Only a plain TCP upstream is half-closed; a wrapped one learns of it when closed.
      EXPECT_EQ(at_server.ended, mode != Mode::kUpstreamWrapped);
      co_await Send(r->server, "answer");  // within the tail
      EXPECT_EQ(co_await ReadN(r->app, 6), "answer");
      co_await waitDone(*r, 5s);  // the server never ends: the tail does
      EXPECT_TRUE(r->done);
      if (!r->done) {
        r.release();
        co_return;
      }
      EXPECT_GE(r->ended - shut, 1500ms);
      EXPECT_LT(r->ended - shut, 4s);
    }());
  }
}

TEST_F(RelayTest, ServerEndReachesPlainClientAndStartsTheTail) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(name(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await startRelay(mode);
      co_await Send(r->server, "bye");
      r->server.close();
      const auto closed = Clock::now();
      ReadResult at_app = co_await ReadToEnd(r->app, 1s);
      EXPECT_EQ(at_app.data, "bye");
      EXPECT_EQ(at_app.ended, mode != Mode::kClientWrapped);
      co_await waitDone(*r, 5s);  // the client never ends
      EXPECT_TRUE(r->done);
      if (!r->done) {
        r.release();
        co_return;
      }
      EXPECT_GE(r->ended - closed, 1500ms);
      EXPECT_LT(r->ended - closed, 4s);
    }());
  }
}

// Nobody sends for longer than the tail: no deadline ends the relay, and it holds neither a
// pipe nor a copy buffer while it waits.
TEST_F(RelayTest, IdleRelayHoldsNothingAndHasNoLimit) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(name(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await startRelay(mode);
      const std::string burst = pattern(1 << 20, 'b');
      asio::co_spawn(co_await asio::this_coro::executor, sendAll(r->app, burst), RethrowIfFailed{});
      EXPECT_TRUE(co_await ReadN(r->server, burst.size()) == burst);
      co_await Sleep(2500ms);
      const RelayUse use = relayUse();
      EXPECT_EQ(use.pipes_in_use, 0u);
      EXPECT_EQ(use.buffers_in_use, 0u);
      EXPECT_FALSE(r->done);
      co_await Send(r->server, "still");
      EXPECT_EQ(co_await ReadN(r->app, 5), "still");
      co_await Send(r->app, "here");
      EXPECT_EQ(co_await ReadN(r->server, 4), "here");
      co_await finish(std::move(r));
    }());
  }
}

TEST_F(RelayTest, EarlyBytesGoFirst) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(name(mode));
    Run([&]() -> awaitable<void> {
      auto r = co_await startRelay(mode, "early;");
      co_await Send(r->app, "later");
      EXPECT_EQ(co_await ReadN(r->server, 11), "early;later");
      co_await finish(std::move(r));
    }());
  }
}

// With every descriptor taken no pipe can be made: the bytes go through a buffer instead.
TEST_F(RelayTest, MovesBytesWhenNoPipeCanBeMade) {
  Run([&]() -> awaitable<void> {
    // The same paths once with descriptors to spare: UBSan checks a type on first sight
    // through a pipe of its own, which it could not make below.
    for (Mode mode : kModes) {
      auto warm = co_await startRelay(mode);
      co_await Send(warm->server, "warm");
      co_await ReadN(warm->app, 4);
      co_await finish(std::move(warm));
    }
    auto r = co_await startRelay(Mode::kBothPlain);
    rlimit old{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> taken;
    rlimit scarce = old;
    scarce.rlim_cur = 0;
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(null_fd, 0);
    taken.push_back(null_fd);
    for (int fd = ::dup(null_fd); fd >= 0 && taken.size() < 100000; fd = ::dup(null_fd)) {
      taken.push_back(fd);
      if (scarce.rlim_cur == 0) {  // from here on, only a few more
        scarce.rlim_cur = static_cast<rlim_t>(fd) + 8;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
      }
    }
    const std::string data = pattern(256 << 10, 'x');
    asio::co_spawn(co_await asio::this_coro::executor, sendAll(r->app, data), RethrowIfFailed{});
    const std::string got = co_await ReadN(r->server, data.size());
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(got == data) << got.size() << " bytes arrived";
    EXPECT_GT(taken.size(), 1u);
    co_await finish(std::move(r));
  }());
}

// Through the handlers: a client on the loopback HTTP port is plain TCP and sees the server's
// end at once; a client of the LAN port is not half-closed and sees it when the relay ends.
TEST_F(RelayTest, HalfCloseReachesPlainClientsOnly) {
  auto received = std::make_shared<std::string>();
  larchmoor::test::TestUpstream origin(
      ioc_.get_executor(), [received](tcp::socket s, std::size_t) -> awaitable<void> {
        co_await Send(s, "bye");
        s.shutdown(tcp::socket::shutdown_send);
        received->clear();
        char buf[64];
        for (int i = 0; i < 100; ++i) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
          received->append(buf, n);
          if (ec) break;
        }
      });
  auto server = Started(false, true, true);
  for (bool lan : {false, true}) {
    SCOPED_TRACE(lan ? "LAN port" : "HTTP port");
    Run([&]() -> awaitable<void> {
      tcp::socket s = co_await Connect(Port(*server, lan ? 1 : 0));
      co_await Send(s, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n" +
                           "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
      EXPECT_EQ(co_await ReadN(s, kReplyEstablished.size()), kReplyEstablished);
      const auto start = Clock::now();
      ReadResult got = co_await ReadToEnd(s, 5s);
      EXPECT_EQ(got.data, "bye");
      EXPECT_TRUE(got.ended);
      if (lan) {
        EXPECT_GE(Clock::now() - start, 1500ms);
      } else {
        EXPECT_LT(Clock::now() - start, 1s);
        co_await Send(s, "late");  // the upload still runs
        co_await Sleep(200ms);
        EXPECT_EQ(*received, "late");
      }
    }());
  }
}

}  // namespace
}  // namespace larchmoor::inbound::test
