#include "conn/tls_conn.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/file.hpp"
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
  static awaitable<Pair> makePair(ssl::context& server_settings) {
    auto [client, server] = co_await test::TcpPair();
    auto settings = std::make_unique<ssl::context>(ssl::context::tls_client);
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

}  // namespace
}  // namespace larchmoor::conn
