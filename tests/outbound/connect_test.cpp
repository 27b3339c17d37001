#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "outbound/dialer.hpp"
#include "testing/co_test.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::outbound {
namespace {

using namespace std::chrono_literals;

// What the in-process upstream saw of one connection.
struct Seen {
  std::string head;
  bool closed_by_client = false;
};

class ConnectTest : public test::CoTest {
 protected:
  // Starts an upstream that, on every connection, reads the request head, answers `reply` and
  // then echoes; connection number `dead` (if any) is closed at once instead, before any request.
  void startUpstream(std::string reply, std::size_t dead = SIZE_MAX) {
    auto serve = [](Seen* seen_all, std::string reply, std::size_t dead, tcp::socket socket,
                    std::size_t number) -> awaitable<void> {
      if (number == dead) co_return;  // the socket goes, as a server drops an idle connection
      std::string head = co_await test::ReadHead(socket);
      seen_all[number].head = head;
      if (head.empty()) co_return;  // a pooled connection nobody used
      co_await asio::async_write(socket, asio::buffer(reply), use_nothrow_awaitable);
      co_await test::Echo(socket);
      seen_all[number].closed_by_client = true;
    };
    upstream_ = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(), [this, serve, reply, dead](tcp::socket socket, std::size_t number) {
          return serve(seen_, reply, dead, std::move(socket), number);
        });
    server_.Host = "127.0.0.1";
    server_.Port = upstream_->port();
    server_.Scheme = "http";
  }

  // Connect, then one round trip of `payload` through the tunnel.
  static awaitable<Result<std::string>> roundTrip(Dialer& dialer, std::string target,
                                                  Clock::time_point deadline, std::string payload) {
    Result<conn::ConnPtr> tunnel = co_await dialer.Connect(deadline, target);
    if (!tunnel) co_return std::unexpected(tunnel.error());
    co_await asio::async_write(**tunnel, asio::buffer(payload), asio::use_awaitable);
    std::string got(payload.size(), '\0');
    auto [ec, n] = co_await asio::async_read(**tunnel, asio::buffer(got), use_nothrow_awaitable);
    (*tunnel)->Close();
    if (ec) co_return std::unexpected(Error::FromCode(ec));
    co_return got;
  }

  // Runs the io_context until pred holds; a bounded number of turns.
  template <class Pred>
  void runUntil(Pred pred) {
    auto task = [](Pred pred) -> awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 100000 && !pred(); ++i) co_await asio::post(ex, asio::use_awaitable);
      co_return pred();
    };
    ASSERT_TRUE(Run(task(pred)));
  }

  config::Server server_;
  Seen seen_[16];
  std::unique_ptr<test::TestUpstream> upstream_;
  std::shared_ptr<stats::Recorder> recorder_ = stats::Recorder::New(ioc_.get_executor(), "", false);
};

TEST_F(ConnectTest, SendsTheRequestAndCarriesPayloadBothWays) {
  startUpstream("HTTP/1.1 200 Connection established\r\n\r\n");
  server_.Username = "alice";
  server_.Password = "";
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  dialer->Close();  // no warm connection: this one is dialled for the tunnel
  Result<std::string> got = Run(roundTrip(*dialer, "example.test:443", Clock::now() + 10s, "ping"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "ping");
  EXPECT_EQ(seen_[0].head,
            "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
            "Proxy-Authorization: Basic YWxpY2U6\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  // Only payload counts: the request and the response do not.
  EXPECT_EQ(recorder_->Snapshot().BytesUp, 4);
  EXPECT_EQ(recorder_->Snapshot().BytesDown, 4);
}

TEST_F(ConnectTest, PayloadThatCameWithTheResponseIsReadFirstAndCounted) {
  startUpstream("HTTP/1.0 200 OK\nServer: x\n\nEARLY");
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  Result<std::string> got =
      Run(roundTrip(*dialer, "example.test:443", Clock::now() + 10s, "0123456789"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "EARLY01234");
  EXPECT_EQ(recorder_->Snapshot().BytesDown, 10);
  EXPECT_EQ(recorder_->Snapshot().BytesUp, 10);
}

TEST_F(ConnectTest, RefusalFailsWithTheStatusLineAndClosesAtOnce) {
  // The server keeps the connection open behind a short part of a long body: the refusal must
  // not wait for the rest (no deadline here, only the test's own bound).
  startUpstream("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 9000\r\n\r\n<html>");
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  dialer->Close();
  Result<std::string> got = Run(roundTrip(*dialer, "example.test:443", {}, "x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "proxy CONNECT: HTTP/1.1 407 Proxy Authentication Required");
  runUntil([&] { return seen_[0].closed_by_client; });
}

TEST_F(ConnectTest, TheDeadlineBoundsTheExchange) {
  startUpstream("");  // reads the request and never answers
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  dialer->Close();
  // Long enough for the dial and the request on a loaded machine: only the answer never comes.
  Result<std::string> got = Run(roundTrip(*dialer, "example.test:443", Clock::now() + 2s, "x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  runUntil([&] { return seen_[0].closed_by_client; });
}

TEST_F(ConnectTest, DeadPooledConnectionIsReplacedOnce) {
  startUpstream("HTTP/1.1 200 OK\r\n\r\n", /*dead=*/0);
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  runUntil([&] { return dialer->pool().Idle() == 1; });  // connection 0, which the server drops
  Result<std::string> got = Run(roundTrip(*dialer, "example.test:443", Clock::now() + 10s, "ping"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "ping");
  EXPECT_EQ(seen_[1].head.substr(0, 32), "CONNECT example.test:443 HTTP/1.");
  dialer->Close();
}

TEST_F(ConnectTest, FreshConnectionIsNotRetried) {
  startUpstream("HTTP/1.1 200 OK\r\n\r\n", /*dead=*/0);
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  dialer->Close();  // so connection 0 is the one Connect dials itself
  Result<std::string> got = Run(roundTrip(*dialer, "example.test:443", Clock::now() + 10s, "ping"));
  ASSERT_FALSE(got);
  EXPECT_EQ(upstream_->accepted(), 1u);
}

TEST_F(ConnectTest, PooledConnectionThatAnsweredIsNotRetried) {
  // Connection 0 answers half a status line and goes: it was alive, so its error stands.
  auto serve = [](tcp::socket socket, std::size_t number) -> awaitable<void> {
    co_await test::ReadHead(socket);
    if (number == 0)
      co_await asio::async_write(socket, asio::buffer("HTTP/1.1 2", 10), use_nothrow_awaitable);
  };
  upstream_ = std::make_unique<test::TestUpstream>(ioc_.get_executor(), serve);
  server_.Host = "127.0.0.1";
  server_.Port = upstream_->port();
  server_.Scheme = "HTTP";
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  runUntil([&] { return dialer->pool().Idle() == 1; });
  Result<std::string> got = Run(roundTrip(*dialer, "example.test:443", Clock::now() + 10s, "ping"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::eof);
  EXPECT_EQ(upstream_->accepted(), 1u);
  dialer->Close();
}

TEST_F(ConnectTest, NoActiveServer) {
  const config::Server empty_host;
  for (const config::Server* server : {static_cast<const config::Server*>(nullptr), &empty_host}) {
    auto dialer = NewDialer(ioc_.get_executor(), server, 1, false, nullptr);
    Result<std::string> got = Run(roundTrip(*dialer, "example.test:443", Clock::now() + 10s, "x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "no active server");
    dialer->Close();
  }
}

TEST_F(ConnectTest, TargetThatWouldChangeTheRequestIsRefused) {
  startUpstream("HTTP/1.1 200 OK\r\n\r\n");
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
  dialer->Close();
  for (std::string target :
       {std::string("a.test:443\r\nX-Injected: 1"), std::string("a.test:443 x"), std::string()}) {
    Result<std::string> got = Run(roundTrip(*dialer, target, Clock::now() + 10s, "x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "proxy CONNECT: invalid target");
  }
  EXPECT_EQ(upstream_->accepted(), 0u);
}

TEST_F(ConnectTest, InsecureFromEitherFlag) {
  config::Server server;
  server.AllowInsecure = true;
  config::Server strict;
  struct Case {
    const config::Server* server;
    bool global, want;
  } const cases[] = {
      {nullptr, false, false}, {nullptr, true, true},  {&strict, false, false},
      {&strict, true, true},   {&server, false, true},
  };
  for (const Case& c : cases) {
    auto dialer = NewDialer(ioc_.get_executor(), c.server, 1, c.global, nullptr);
    EXPECT_EQ(dialer->insecure(), c.want);
    dialer->Close();
  }
}

}  // namespace
}  // namespace larchmoor::outbound
