#include "conn/tls_conn.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "rebind_check.hpp"
#include "testing/co_test.hpp"
#include "testing/platform.hpp"
#include "testing/tcp_pair.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::conn {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;

class TlsConnTest : public test::CoTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    files_ = test::MakeTlsFiles(dir_->path(), "IP:127.0.0.1");
    // A configuration file that would cap every TLS context of the process at TLS 1.2 if
    // OpenSSL read it. InitTls must keep it out; the server contexts below are made after
    // InitTls too, so a handshake at TLS 1.3 shows that it did.
    const std::string conf = dir_->File("openssl.cnf");
    ASSERT_TRUE(WriteFile(conf,
                          "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                          "system_default = sys\n[sys]\nMaxProtocol = TLSv1.2\n",
                          0644));
    test::SetEnv("OPENSSL_CONF", conf);
    InitTls();
    test::UnsetEnv("OPENSSL_CONF");
  }
  static void TearDownTestSuite() { delete dir_; }

  // A TlsConn for the client end of a loopback pair and the server's TLS stream on the other,
  // both handshaken. Certificates are not checked here: that is the dialer's business.
  struct Pair {
    std::unique_ptr<TlsConn> conn;
    std::unique_ptr<ssl::stream<tcp::socket>> peer;
  };
  static awaitable<Pair> makePair(ssl::context& server_settings,
                                  std::unique_ptr<ssl::context> settings = nullptr) {
    auto [client, server] = co_await test::TcpPair();
    if (!settings) settings = std::make_unique<ssl::context>(ssl::context::tls_client);
    settings->set_verify_mode(ssl::verify_none);
    Pair p{std::make_unique<TlsConn>(std::move(client), std::move(settings)),
           std::make_unique<ssl::stream<tcp::socket>>(std::move(server), server_settings)};
    auto [client_ec, server_ec] = co_await (p.conn->Handshake() && serverHandshake(*p.peer));
    EXPECT_FALSE(client_ec) << client_ec.message();
    EXPECT_FALSE(server_ec) << server_ec.message();
    co_return p;
  }
  static awaitable<error_code> serverHandshake(ssl::stream<tcp::socket>& peer) {
    auto [ec] = co_await peer.async_handshake(ssl::stream_base::server, use_nothrow_awaitable);
    co_return ec;
  }

  std::unique_ptr<ssl::context> serverSettings() {
    auto settings = std::make_unique<ssl::context>(ssl::context::tls_server);
    settings->use_certificate_chain_file(files_.cert);
    settings->use_private_key_file(files_.key, ssl::context::pem);
    return settings;
  }

  static test::TempDir* dir_;
  static test::TlsFiles files_;
};

test::TempDir* TlsConnTest::dir_ = nullptr;
test::TlsFiles TlsConnTest::files_;

TEST_F(TlsConnTest, NoConfigurationFileIsRead) {
  auto server = serverSettings();
  auto task = [](ssl::context& server) -> awaitable<void> {
    Pair p = co_await makePair(server);
    EXPECT_EQ(SSL_version(p.conn->native_handle()), TLS1_3_VERSION);
  };
  Run(task(*server));
}

// Servers often drop the TCP connection without a close_notify: for a byte stream that is
// simply its end, after every byte that came before it.
TEST_F(TlsConnTest, PeerThatClosesWithoutCloseNotifyEndsTheStream) {
  auto server = serverSettings();
  auto task = [](ssl::context& server) -> awaitable<void> {
    Pair p = co_await makePair(server);
    co_await asio::async_write(*p.peer, asio::buffer("bye", 3), asio::use_awaitable);
    p.peer->lowest_layer().close();
    char buf[8];
    auto [ec, n] = co_await asio::async_read(*p.conn, asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(std::string(buf, n), "bye");
    EXPECT_EQ(p.conn->PlainTcp(), nullptr);  // a relay may not splice around the TLS layer
  };
  Run(task(*server));
}

// Reads and writes run at the same time and in every size: small ones, ones larger than a
// record, ones larger than what is encrypted per call. Every byte arrives once and in order
// both ways, while the peer answers with records of its own sizes.
TEST_F(TlsConnTest, LargeTransfersBothWaysAtOnceArriveIntact) {
  auto server = serverSettings();
  auto task = [](ssl::context& server) -> awaitable<void> {
    Pair p = co_await makePair(server);
    std::string up(6 << 20, '\0');
    std::string down(5 << 20, '\0');
    std::uint32_t x = 12345;
    for (char& c : up) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    for (char& c : down) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);

    auto send = [](StreamConn& c, const std::string& data) -> awaitable<void> {
      constexpr std::size_t kSizes[] = {1, 7, 300, 16384, 16385, 65536, 70000, 200000};
      std::size_t at = 0;
      for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(kSizes[i % std::size(kSizes)], data.size() - at);
        co_await asio::async_write(c, asio::buffer(data.data() + at, n), asio::use_awaitable);
        at += n;
      }
    };
    auto receive = [](StreamConn& c, std::size_t size) -> awaitable<std::string> {
      std::string got;
      std::vector<char> buf(100000);
      for (std::size_t i = 0; got.size() < size; ++i) {
        const std::size_t want = i % 3 == 0 ? 10 : buf.size();
        const std::size_t n =
            co_await c.async_read_some(asio::buffer(buf.data(), want), asio::use_awaitable);
        got.append(buf.data(), n);
      }
      co_return got;
    };
    auto peerSend = [](ssl::stream<tcp::socket>& peer, const std::string& data) -> awaitable<void> {
      for (std::size_t at = 0; at < data.size(); at += 9000) {
        const std::size_t n = std::min<std::size_t>(9000, data.size() - at);
        co_await asio::async_write(peer, asio::buffer(data.data() + at, n), asio::use_awaitable);
      }
    };
    auto peerReceive = [](ssl::stream<tcp::socket>& peer,
                          std::size_t size) -> awaitable<std::string> {
      std::string got(size, '\0');
      co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
      co_return got;
    };
    auto [got_up, got_down] = co_await ((send(*p.conn, up) && peerReceive(*p.peer, up.size())) &&
                                        (peerSend(*p.peer, down) && receive(*p.conn, down.size())));
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
  };
  Run(task(*server));
}

// A peer that ends its side with close_notify ends the stream after its last bytes; a write
// to a peer that is gone fails rather than waits.
TEST_F(TlsConnTest, CloseNotifyEndsTheStreamAndLaterWritesFail) {
  auto server = serverSettings();
  auto task = [](ssl::context& server) -> awaitable<void> {
    Pair p = co_await makePair(server);
    co_await asio::async_write(*p.peer, asio::buffer("last", 4), asio::use_awaitable);
    // The peer's shutdown sends its close_notify and then waits for ours, which never comes:
    // it is cancelled once the read has ended.
    auto shutdown = [](ssl::stream<tcp::socket>& peer) -> awaitable<void> {
      co_await peer.async_shutdown(use_nothrow_awaitable);
    };
    auto read = [](StreamConn& c) -> awaitable<std::pair<error_code, std::string>> {
      char buf[16];
      auto [ec, n] = co_await asio::async_read(c, asio::buffer(buf), use_nothrow_awaitable);
      co_return std::pair(ec, std::string(buf, n));
    };
    auto ended = co_await (shutdown(*p.peer) || read(*p.conn));
    EXPECT_EQ(ended.index(), 1u);
    if (ended.index() != 1) co_return;
    auto [ec, got] = std::get<1>(ended);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(got, "last");
    p.peer->lowest_layer().close();
    std::string big(1 << 20, 'x');
    error_code write_ec;
    for (int i = 0; i < 64 && !write_ec; ++i) {
      auto [wec, written] =
          co_await asio::async_write(*p.conn, asio::buffer(big), use_nothrow_awaitable);
      write_ec = wec;
    }
    EXPECT_TRUE(write_ec);
  };
  Run(task(*server));
}

TEST_F(TlsConnTest, DeadlineEndsAPendingReadAndWrite) {
  auto server = serverSettings();
  auto task = [](ssl::context& server) -> awaitable<void> {
    Pair p = co_await makePair(server);
    // The peer neither reads nor writes: the read waits, the write fills the socket buffers.
    std::string big(32 << 20, 'x');
    p.conn->SetDeadline(Clock::now() + 100ms);
    auto read = [](TlsConn& c) -> awaitable<error_code> {
      char buf[16];
      auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
      co_return ec;
    };
    auto write = [](TlsConn& c, const std::string& big) -> awaitable<error_code> {
      auto [ec, n] = co_await asio::async_write(c, asio::buffer(big), use_nothrow_awaitable);
      co_return ec;
    };
    auto [read_ec, write_ec] = co_await (read(*p.conn) && write(*p.conn, big));
    EXPECT_EQ(read_ec, asio::error::timed_out) << read_ec.message();
    EXPECT_EQ(write_ec, asio::error::timed_out) << write_ec.message();
  };
  Run(task(*server));
}

// Rebound to an executor of another io_context, the connection leaves its old one out: its
// socket and its timers move, so that a pending deadline, a read and a write all complete
// with only the new context running (the old one is never run again). The session goes on.
TEST_F(TlsConnTest, RebindToAnotherContextMovesTheSocketAndThePendingDeadline) {
  if (!test::CanMoveSockets()) GTEST_SKIP() << "this system cannot move a socket between contexts";
  auto server = serverSettings();
  asio::io_context owner, peer_context;  // before the connection, which ends up on them
  Pair p = Run(makePair(*server));
  tcp::socket& peer_socket = p.peer->next_layer();
  peer_socket = tcp::socket(peer_context, tcp::v4(), peer_socket.release());
  p.conn->SetDeadline(Clock::now() + 200ms);  // pending on the old context
  p.conn->Rebind(owner.get_executor());
  EXPECT_TRUE(SameContext(p.conn->get_executor(), owner.get_executor()));

  const auto [got, heard] = test::PingAfterRebind(*p.conn, owner, peer_context, *p.peer);
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(heard, "ping");
}

TEST_F(TlsConnTest, HandshakeBoundedByTheDeadline) {
  auto task = []() -> awaitable<void> {
    auto [client, server] = co_await test::TcpPair();  // the server never answers
    auto settings = std::make_unique<ssl::context>(ssl::context::tls_client);
    TlsConn conn(std::move(client), std::move(settings));
    conn.SetDeadline(Clock::now() + 100ms);
    EXPECT_EQ(co_await conn.Handshake(), asio::error::timed_out);
    conn.SetDeadline(Clock::now() - 1s);  // and a deadline already passed allows no attempt
    EXPECT_EQ(co_await conn.Handshake(), asio::error::timed_out);
  };
  Run(task());
}

// What OpenSSL told the client of the session tickets it took in.
int tickets_taken = 0;
int onTicket(SSL*, SSL_SESSION*) {
  ++tickets_taken;
  return 0;  // not kept
}

// A TLS 1.3 server sends session tickets right after the handshake (OpenSSL: two). A watch of
// the idle connection takes them in and goes on; cancelled, it ends with operation_aborted
// and the connection carries data as before.
TEST_F(TlsConnTest, WatchTakesInSessionTicketsAndGoesOnUntilCancelled) {
  auto server = serverSettings();
  auto task = [](ssl::context& server) -> awaitable<void> {
    auto settings = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_session_cache_mode(settings->native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(settings->native_handle(), onTicket);
    tickets_taken = 0;
    Pair p = co_await makePair(server, std::move(settings));
    EXPECT_EQ(SSL_version(p.conn->native_handle()), TLS1_3_VERSION);
    asio::cancellation_signal stop;
    std::optional<error_code> watched;
    p.conn->async_watch_idle(
        asio::bind_cancellation_slot(stop.slot(), [&watched](error_code ec) { watched = ec; }));
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && tickets_taken < 2; ++i) {
      tick.expires_after(5ms);
      co_await tick.async_wait(use_nothrow_awaitable);
    }
    EXPECT_EQ(tickets_taken, 2);
    EXPECT_FALSE(watched) << watched->message();
    stop.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 1000 && !watched; ++i) co_await asio::post(asio::use_awaitable);
    EXPECT_TRUE(watched);
    if (!watched) co_return;
    EXPECT_EQ(*watched, asio::error::operation_aborted);

    co_await asio::async_write(*p.conn, asio::buffer("ping", 4), asio::use_awaitable);
    char buf[4];
    co_await asio::async_read(*p.peer, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(*p.peer, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_read(*p.conn, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 4), "ping");
  };
  Run(task(*server));
}

// What ends the watch of an idle connection, as the peer ends it; application data is reported
// and stays to be read.
TEST_F(TlsConnTest, WatchReportsTheEndOfTheConnectionOrWaitingData) {
  enum class Peer { kCloseNotify, kClose, kReset, kData };
  struct Case {
    const char* name;
    Peer peer;
    error_code want;
  } const cases[] = {
      {"close_notify", Peer::kCloseNotify, asio::error::eof},
      {"close without close_notify", Peer::kClose, asio::error::eof},
      {"reset", Peer::kReset, asio::error::connection_reset},
      {"data", Peer::kData, error_code()},
  };
  auto server = serverSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = [](ssl::context& server, Case c) -> awaitable<void> {
      Pair p = co_await makePair(server);
      auto watch = [](StreamConn& conn) -> awaitable<error_code> {
        auto [ec] = co_await conn.async_watch_idle(use_nothrow_awaitable);
        co_return ec;
      };
      // The peer's shutdown waits for a close_notify that never comes: it ends with the watch.
      auto act = [](ssl::stream<tcp::socket>& peer, Peer how) -> awaitable<void> {
        error_code ignored;
        switch (how) {
          case Peer::kCloseNotify:
            co_await peer.async_shutdown(use_nothrow_awaitable);
            break;
          case Peer::kClose:
            peer.lowest_layer().close(ignored);
            break;
          case Peer::kReset:
            peer.lowest_layer().set_option(tcp::socket::linger(true, 0), ignored);
            peer.lowest_layer().close(ignored);
            break;
          case Peer::kData:
            co_await asio::async_write(peer, asio::buffer("data", 4), use_nothrow_awaitable);
            break;
        }
        asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
        co_await forever.async_wait(use_nothrow_awaitable);
      };
      auto ended = co_await (watch(*p.conn) || act(*p.peer, c.peer));
      EXPECT_EQ(ended.index(), 0u);
      if (ended.index() != 0) co_return;
      EXPECT_EQ(std::get<0>(ended), c.want) << std::get<0>(ended).message();
      if (c.peer == Peer::kData) {  // nothing of it was taken
        char buf[4];
        auto [ec, n] = co_await asio::async_read(*p.conn, asio::buffer(buf), use_nothrow_awaitable);
        EXPECT_EQ(std::string(buf, n), "data");
      }
    };
    Run(task(*server, c));
  }
}

}  // namespace
}  // namespace larchmoor::conn
