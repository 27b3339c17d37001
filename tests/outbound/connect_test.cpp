#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "conn/tls_conn.hpp"
#include "outbound/dialer.hpp"
#include "testing/co_test.hpp"
#include "testing/platform.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_upstream.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::outbound {
namespace {

using namespace std::chrono_literals;
namespace ssl = asio::ssl;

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

  // How the failures of the server's connections begin.
  std::string where() const { return "upstream 127.0.0.1:" + std::to_string(server_.Port) + ": "; }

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
  EXPECT_EQ(got.error().text(),
            where() + "proxy CONNECT: HTTP/1.1 407 Proxy Authentication Required");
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
  EXPECT_EQ(got.error().text(), where() + "read: " + error_code(asio::error::timed_out).message());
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
  EXPECT_EQ(got.error().text(), where() + "read: " + error_code(asio::error::eof).message());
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

// What one connection of a scripted upstream does once it has read the request head: answer
// `reply` after `delay` and then echo, or, with no reply, read on without ever answering;
// with `drop`, close at once before reading anything.
struct Script {
  std::chrono::milliseconds delay{0};
  std::string reply;
  bool drop = false;
};

class ConnectRaceTest : public ConnectTest {
 protected:
  // Connection n follows scripts[n]; later ones never answer.
  void startScripted(std::vector<Script> scripts) {
    auto serve = [](Seen* seen, std::size_t* ended, Script script, tcp::socket socket,
                    std::size_t number) -> awaitable<void> {
      if (!script.drop) {
        seen[number].head = co_await test::ReadHead(socket);
        if (!script.reply.empty()) {
          asio::steady_timer wait(socket.get_executor(), script.delay);
          co_await wait.async_wait(use_nothrow_awaitable);
          co_await asio::async_write(socket, asio::buffer(script.reply), use_nothrow_awaitable);
        }
        co_await test::Echo(socket);  // until the client closes
        seen[number].closed_by_client = true;
      }
      ++*ended;
    };
    upstream_ = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(), [this, serve, scripts](tcp::socket socket, std::size_t number) {
          const Script script = number < scripts.size() ? scripts[number] : Script{};
          return serve(seen_, &ended_, script, std::move(socket), number);
        });
    server_.Host = "127.0.0.1";
    server_.Port = upstream_->port();
    server_.Scheme = "http";
  }

  std::size_t ended_ = 0;  // connections whose serving task has finished
};

// A pooled connection that gives no answer within the race delay gets a fresh connection
// beside it; whichever is accepted first carries the tunnel, and the other is closed before
// Connect returns. A refusal is final on either connection; a failure of the connection
// itself lets the other go on.
TEST_F(ConnectRaceTest, SilentPooledConnectionIsRacedByAFreshOne) {
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string refused = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  const Script silent{};
  struct Case {
    const char* name;
    Script pooled, fresh;
    std::string error;    // empty: the tunnel works
    std::size_t carrier;  // the connection of the tunnel
  } const cases[] = {
      {"pooled silent, fresh accepts", silent, {0ms, ok}, "", 1},
      {"pooled accepts late, fresh silent", {2500ms, ok}, silent, "", 0},
      {"pooled silent, fresh refuses",
       silent,
       {0ms, refused},
       "proxy CONNECT: " + refused.substr(0, 42),
       1},
      {"pooled refuses late, fresh silent",
       {2500ms, refused},
       silent,
       "proxy CONNECT: " + refused.substr(0, 42),
       0},
      {"pooled accepts late, fresh dropped", {2500ms, ok}, {0ms, "", true}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Seen& seen : seen_) seen = Seen{};
    ended_ = 0;
    startScripted({c.pooled, c.fresh});
    const int before = test::OpenSockets();  // -1 where sockets cannot be counted
    auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, recorder_.get());
    runUntil([&] { return dialer->pool().Idle() == 1; });  // connection 0
    const Clock::time_point start = Clock::now();
    Result<std::string> got =
        Run(roundTrip(*dialer, "example.test:443", Clock::now() + 20s, "ping"));
    const Clock::duration took = Clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "ping");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), where() + c.error);
    }
    // Within the race delay and a cold dial of the answer that decides, whatever the
    // deadline: a generous bound, far below the 20 seconds a silent connection held it.
    EXPECT_LT(took, kRaceDelay + std::max(c.pooled.delay, c.fresh.delay) + 4s);
    EXPECT_EQ(seen_[c.carrier].head.substr(0, 25), "CONNECT example.test:443 ");
    EXPECT_EQ(upstream_->accepted(), 2u);  // the fresh one came after the delay
    // Both connections are closed: the loser by Connect, the carrier by the test.
    runUntil([&] { return seen_[0].closed_by_client || c.pooled.drop; });
    runUntil([&] { return seen_[1].closed_by_client || c.fresh.drop; });
    dialer->Close();
    dialer.reset();
    runUntil([&] { return ended_ == upstream_->accepted(); });
    if (before >= 0) {
      EXPECT_EQ(test::OpenSockets(), before);
    }
    upstream_.reset();
  }
}

// The upstream sweeps every idle connection (or sends on one what nobody asked for): the pool
// lets them go at once, opens new ones, and the next request is served on one of those, opened
// before it, instead of failing on a dead one or paying for a dial of its own.
class PoolSweepTest : public test::CoTest {
 protected:
  enum class Sweep { kCloseNotify, kClose, kReset, kBytes };

  static void SetUpTestSuite() {
    conn::InitTls();
    dir_ = new test::TempDir();
    files_ = test::MakeTlsFiles(dir_->path(), "IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Connections below `swept` wait for the sweep and then end as `how` says; later ones read
  // a request head and accept it, then echo.
  template <class Stream>
  static awaitable<void> serve(PoolSweepTest* t, Stream& stream, std::size_t number, Sweep how) {
    if (number < kSize) {
      asio::steady_timer& sweep = t->sweep_;
      while (!t->swept_) co_await sweep.async_wait(use_nothrow_awaitable);
      auto& socket = stream.lowest_layer();
      error_code ignored;
      switch (how) {
        case Sweep::kCloseNotify:
          if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            co_await stream.async_shutdown(use_nothrow_awaitable);
          }
          break;
        case Sweep::kClose:
          socket.close(ignored);
          break;
        case Sweep::kReset:
          socket.set_option(tcp::socket::linger(true, 0), ignored);
          socket.close(ignored);
          break;
        case Sweep::kBytes: {
          co_await asio::async_write(stream, asio::buffer("HTTP/1.1 200 OK\r\n\r\n", 19),
                                     use_nothrow_awaitable);
          char c;  // the pool closes it
          co_await stream.async_read_some(asio::buffer(&c, 1), use_nothrow_awaitable);
          break;
        }
      }
      ++t->ended_;
      co_return;
    }
    std::string head;
    char c;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(&c, 1), use_nothrow_awaitable);
      if (ec) break;
      head += c;
    }
    t->heads_[number] = head;
    if (!head.empty()) {
      co_await asio::async_write(stream, asio::buffer("HTTP/1.1 200 OK\r\n\r\n", 19),
                                 use_nothrow_awaitable);
      char buf[64];
      for (int i = 0; i < 100; ++i) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
        if (ec) break;
        auto [wec, wn] =
            co_await asio::async_write(stream, asio::buffer(buf, n), use_nothrow_awaitable);
        if (wec) break;
      }
    }
    ++t->ended_;
  }

  void start(bool tls, Sweep how) {
    server_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    server_ctx_->use_certificate_chain_file(files_.cert);
    server_ctx_->use_private_key_file(files_.key, ssl::context::pem);
    auto accept = [](PoolSweepTest* t, bool tls, Sweep how, tcp::socket socket,
                     std::size_t number) -> awaitable<void> {
      if (!tls) co_return co_await serve(t, socket, number, how);
      ssl::stream<tcp::socket> stream(std::move(socket), *t->server_ctx_);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow_awaitable);
      if (ec) {
        ++t->ended_;
        co_return;
      }
      co_await serve(t, stream, number, how);
    };
    upstream_ = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(), [this, accept, tls, how](tcp::socket socket, std::size_t number) {
          return accept(this, tls, how, std::move(socket), number);
        });
    server_.Host = "127.0.0.1";
    server_.Port = upstream_->port();
    server_.Scheme = tls ? "https" : "http";
  }

  // Runs the io_context until pred holds, for at most `bound`.
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds bound) {
    auto task = [](Pred pred, std::chrono::milliseconds bound) -> awaitable<bool> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (const auto until = Clock::now() + bound; !pred() && Clock::now() < until;) {
        tick.expires_after(5ms);
        co_await tick.async_wait(use_nothrow_awaitable);
      }
      co_return pred();
    };
    return Run(task(pred, bound), bound + 5s);
  }

  static constexpr std::size_t kSize = 2;
  static test::TempDir* dir_;
  static test::TlsFiles files_;
  std::unique_ptr<ssl::context> server_ctx_;
  std::unique_ptr<test::TestUpstream> upstream_;
  config::Server server_;
  asio::steady_timer sweep_{ioc_, Clock::time_point::max()};
  bool swept_ = false;
  std::size_t ended_ = 0;
  std::string heads_[16];
};

test::TempDir* PoolSweepTest::dir_ = nullptr;
test::TlsFiles PoolSweepTest::files_;

TEST_F(PoolSweepTest, SweptConnectionsAreReplacedBeforeTheNextRequest) {
  struct Case {
    const char* name;
    bool tls;
    Sweep how;
  } const cases[] = {
      {"TLS close_notify", true, Sweep::kCloseNotify},
      {"TLS close", true, Sweep::kClose},
      {"TLS reset", true, Sweep::kReset},
      {"TLS unasked bytes", true, Sweep::kBytes},
      {"TCP close", false, Sweep::kClose},
      {"TCP reset", false, Sweep::kReset},
      {"TCP unasked bytes", false, Sweep::kBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    swept_ = false;
    ended_ = 0;
    for (std::string& head : heads_) head.clear();
    start(c.tls, c.how);
    auto dialer = NewDialer(ioc_.get_executor(), &server_, kSize, true, nullptr);
    ASSERT_TRUE(waitUntil([&] { return dialer->pool().Idle() == kSize; }, 20s));
    swept_ = true;
    sweep_.cancel();
    // Dropped at once and replaced: the swept ones ended, and as many new ones idle. The bound
    // is for a pool that never notices; the refill comes within a pass (3 s) here.
    ASSERT_TRUE(waitUntil(
        [&] {
          return ended_ == kSize && upstream_->accepted() == 2 * kSize &&
                 dialer->pool().Idle() == kSize;
        },
        20s))
        << "ended " << ended_ << ", accepted " << upstream_->accepted() << ", idle "
        << dialer->pool().Idle();
    auto task = [](std::shared_ptr<Dialer> dialer) -> awaitable<Result<std::string>> {
      Result<conn::ConnPtr> tunnel = co_await dialer->Connect(Clock::now() + 20s, "a.test:443");
      if (!tunnel) co_return std::unexpected(tunnel.error());
      co_await asio::async_write(**tunnel, asio::buffer("ping", 4), asio::use_awaitable);
      char buf[4];
      auto [ec, n] = co_await asio::async_read(**tunnel, asio::buffer(buf), use_nothrow_awaitable);
      (*tunnel)->Close();
      if (ec) co_return std::unexpected(Error::FromCode(ec));
      co_return std::string(buf, n);
    };
    Result<std::string> got = Run(task(dialer));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "ping");
    EXPECT_EQ(upstream_->accepted(), 2 * kSize);  // no connection of its own
    EXPECT_EQ(heads_[2 * kSize - 1].substr(0, 19), "CONNECT a.test:443 ");  // the newest
    dialer->Close();
    ASSERT_TRUE(waitUntil([&] { return ended_ == 2 * kSize; }, 20s));
    upstream_.reset();
  }
}

}  // namespace
}  // namespace larchmoor::outbound
