#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/ip.hpp"
#include "conn/tls_conn.hpp"
#include "outbound/dialer.hpp"
#include "outbound/tcp_dial.hpp"
#include "testing/co_test.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_upstream.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::outbound {
namespace {

using namespace std::chrono_literals;
namespace ssl = asio::ssl;

// What the server saw of a client's hello.
struct Hello {
  bool seen = false;
  std::string sni;  // empty: no server name extension
  std::set<int> extensions;
  std::vector<int> groups, versions, ciphers;
};

std::vector<int> uint16s(const unsigned char* p, std::size_t len) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < len; i += 2) out.push_back(p[i] << 8 | p[i + 1]);
  return out;
}

int onHello(SSL* ssl, int*, void* arg) {
  auto* hello = static_cast<Hello*>(arg);
  hello->seen = true;
  int* present = nullptr;
  std::size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &present, &count) == 1) {
    hello->extensions.insert(present, present + count);
    OPENSSL_free(present);
  }
  const unsigned char* p;
  std::size_t len;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &p, &len) == 1 && len >= 2)
    hello->groups = uint16s(p + 2, len - 2);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &len) == 1 && len >= 1)
    hello->versions = uint16s(p + 1, len - 1);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 5)
    hello->sni.assign(reinterpret_cast<const char*>(p + 5), len - 5);
  len = SSL_client_hello_get0_ciphers(ssl, &p);
  hello->ciphers = uint16s(p, len);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// A ClientHello record as a client sent it, with what is drawn afresh for every connection
// blanked: the random, the session id (random in TLS 1.3's compatibility mode) and the public
// keys of the key shares. `extensions` gets the extension types in order. Empty when the bytes
// are not exactly one record that holds one whole ClientHello.
std::string maskedHello(std::string record, std::vector<int>* extensions) {
  const auto byte = [&record](std::size_t at) { return static_cast<unsigned char>(record[at]); };
  const auto u16 = [&byte](std::size_t at) { return std::size_t{byte(at)} << 8 | byte(at + 1); };
  const auto blank = [&record](std::size_t from, std::size_t n) {
    std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(from), n, '\0');
  };
  // Record header (5), handshake header (4), version (2).
  if (record.size() < 5 + 4 + 2 + 32 + 1 || byte(0) != 22 || 5 + u16(3) != record.size() ||
      byte(5) != 1 || (std::size_t{byte(6)} << 16 | u16(7)) != record.size() - 9)
    return {};
  std::size_t at = 11;
  blank(at, 32);  // random
  at += 32;
  const std::size_t session_id = byte(at++);
  if (at + session_id + 2 > record.size()) return {};
  blank(at, session_id);
  at += session_id;
  at += 2 + u16(at);  // cipher suites
  if (at + 1 > record.size()) return {};
  at += 1 + byte(at);  // compression methods
  if (at + 2 > record.size() || at + 2 + u16(at) != record.size()) return {};
  at += 2;
  while (at < record.size()) {
    if (at + 4 > record.size()) return {};
    const int type = static_cast<int>(u16(at));
    const std::size_t end = at + 4 + u16(at + 2);
    if (end > record.size()) return {};
    extensions->push_back(type);
    if (type == TLSEXT_TYPE_key_share) {
      std::size_t share = at + 6;  // past the list's length
      while (share + 4 <= end) {
        const std::size_t n = u16(share + 2);
        if (share + 4 + n > end) return {};
        blank(share + 4, n);  // the public key; the group and its length stay
        share += 4 + n;
      }
    }
    at = end;
  }
  return record;
}

class DialTest : public test::CoTest {
 protected:
  static void SetUpTestSuite() {
    conn::InitTls();  // before the servers' own TLS settings, so no configuration file is read
    dir_ = new test::TempDir();
    good_ = test::MakeTlsFiles(dir_->path(), "IP:127.0.0.1,IP:::1,DNS:localhost");
    // From the same authority, so that only the names they hold tell them apart.
    other_ = test::MakeTlsFiles(subdir("other"), "DNS:other.test", &good_);
    mapped_ = test::MakeTlsFiles(subdir("mapped"), "IP:::ffff:127.0.0.1", &good_);
  }
  static std::string subdir(const std::string& name) {
    const std::string path = dir_->path() + "/" + name;
    std::filesystem::create_directory(path);
    return path;
  }
  static void TearDownTestSuite() { delete dir_; }
  void TearDown() override { distrustTestAuthority(); }

  // Trust the throwaway authority as if it were one of the system's roots, or no longer. The
  // dialer keeps the roots it has read; on Linux the changed SSL_CERT_FILE makes it read them
  // again, where the store itself changes it must be told.
  static void trustTestAuthority() {
    test::TrustAsSystemRoot(good_.ca);
    ReloadSystemRoots();
  }
  static void distrustTestAuthority() {
    test::ForgetTestRoots();
    ReloadSystemRoots();
  }

  // A TLS echo server on loopback with the given certificate; `ciphers` narrows its suites
  // (and then caps it at TLS 1.2, where they apply). With `stall` it never handshakes.
  void startTls(const test::TlsFiles& files, std::string ciphers = "", bool stall = false,
                asio::ip::address address = asio::ip::address_v4::loopback()) {
    server_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    server_ctx_->use_certificate_chain_file(files.cert);
    server_ctx_->use_private_key_file(files.key, ssl::context::pem);
    SSL_CTX_set_client_hello_cb(server_ctx_->native_handle(), onHello, &hello_);
    if (!ciphers.empty()) {
      SSL_CTX_set_max_proto_version(server_ctx_->native_handle(), TLS1_2_VERSION);
      ASSERT_EQ(SSL_CTX_set_cipher_list(server_ctx_->native_handle(), ciphers.c_str()), 1);
    }
    auto serve = [](ssl::context* ctx, bool stall, std::string* cipher, std::vector<bool>* reused,
                    tcp::socket socket, std::size_t) -> awaitable<void> {
      if (stall) {  // takes the hello and answers nothing until the client goes
        char c[512];
        for (int i = 0; i < 1000; ++i) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(c), use_nothrow_awaitable);
          if (ec) co_return;
        }
        co_return;
      }
      ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow_awaitable);
      if (ec) co_return;
      *cipher = SSL_get_cipher_name(stream.native_handle());
      reused->push_back(SSL_session_reused(stream.native_handle()) == 1);
      char buf[4096];
      for (;;) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
        if (rec) co_return;
        auto [wec, wn] =
            co_await asio::async_write(stream, asio::buffer(buf, n), use_nothrow_awaitable);
        if (wec) co_return;
      }
    };
    reused_.clear();
    upstream_ = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(),
        [this, serve, stall](tcp::socket socket, std::size_t n) {
          return serve(server_ctx_.get(), stall, &cipher_, &reused_, std::move(socket), n);
        },
        address);
  }

  // A TLS server on `address` that reads one request head per connection into heads_ (only
  // once its handshake has succeeded), accepts it and then echoes.
  void startConnectServer(const test::TlsFiles& files, asio::ip::address address) {
    server_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    server_ctx_->use_certificate_chain_file(files.cert);
    server_ctx_->use_private_key_file(files.key, ssl::context::pem);
    SSL_CTX_set_client_hello_cb(server_ctx_->native_handle(), onHello, &hello_);
    auto serve = [](ssl::context* ctx, std::vector<std::string>* heads, tcp::socket socket,
                    std::size_t) -> awaitable<void> {
      ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow_awaitable);
      if (ec) co_return;
      std::string head;
      char c;
      while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(&c, 1), use_nothrow_awaitable);
        if (rec) break;
        head += c;
      }
      heads->push_back(head);
      if (!head.ends_with("\r\n\r\n")) co_return;
      auto [wec, wn] = co_await asio::async_write(
          stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), use_nothrow_awaitable);
      char buf[64];
      while (!wec) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
        if (rec) break;
        std::tie(wec, wn) =
            co_await asio::async_write(stream, asio::buffer(buf, n), use_nothrow_awaitable);
      }
    };
    heads_.clear();
    upstream_ = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(),
        [this, serve](tcp::socket socket, std::size_t n) {
          return serve(server_ctx_.get(), &heads_, std::move(socket), n);
        },
        address);
  }

  // A listener that keeps the first TLS record of each connection raw in hellos_ (a client's
  // ClientHello) and then drops the connection.
  void startHelloCatcher() {
    auto serve = [](std::vector<std::string>* hellos, tcp::socket socket) -> awaitable<void> {
      std::string record;
      char buf[4096];
      // The header tells the record's length; a hello fits in one read or a few.
      auto whole = [&record] {
        if (record.size() < 5) return false;
        const std::size_t length = std::size_t{static_cast<unsigned char>(record[3])} << 8 |
                                   static_cast<unsigned char>(record[4]);
        return record.size() >= 5 + length;
      };
      for (int i = 0; i < 100 && !whole(); ++i) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
        if (ec) break;
        record.append(buf, n);
      }
      hellos->push_back(std::move(record));
    };
    hellos_.clear();
    upstream_ = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(), [this, serve](tcp::socket socket, std::size_t) {
          return serve(&hellos_, std::move(socket));
        });
  }

  // Connect with credentials, then one echo round trip through the tunnel.
  static awaitable<Result<std::string>> connectAndEcho(std::shared_ptr<Dialer> dialer) {
    Result<conn::ConnPtr> tunnel = co_await dialer->Connect(Clock::now() + 10s, "a.test:443");
    if (!tunnel) co_return std::unexpected(tunnel.error());
    co_await asio::async_write(**tunnel, asio::buffer("ping", 4), asio::use_awaitable);
    char buf[4];
    auto [ec, n] = co_await asio::async_read(**tunnel, asio::buffer(buf), use_nothrow_awaitable);
    (*tunnel)->Close();
    if (ec) co_return std::unexpected(Error::FromCode(ec));
    co_return std::string(buf, n);
  }

  bool haveIpv6Loopback() {
    error_code ec;
    tcp::acceptor probe(ioc_);
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
  }

  // How a failure on the way to the configured server begins.
  std::string upstreamWhere() const {
    return "upstream " + JoinHostPort(server_.Host, std::to_string(server_.Port)) + ": ";
  }

  std::shared_ptr<Dialer> dialer(std::string host, std::string scheme, bool insecure) {
    server_.Host = std::move(host);
    server_.Port = upstream_->port();
    server_.Scheme = std::move(scheme);
    auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, insecure, nullptr);
    dialer->Close();  // tests dial themselves
    return dialer;
  }

  // dialUpstream, then one echo round trip; the connection's PlainTcp() tells its kind.
  static awaitable<Result<bool>> dialAndEcho(std::shared_ptr<Dialer> dialer,
                                             Clock::time_point deadline) {
    Result<conn::ConnPtr> conn = co_await dialer->dialUpstream(deadline);
    if (!conn) co_return std::unexpected(conn.error());
    co_await asio::async_write(**conn, asio::buffer("ping", 4), asio::use_awaitable);
    char buf[4];
    auto [ec, n] = co_await asio::async_read(**conn, asio::buffer(buf), use_nothrow_awaitable);
    if (ec) co_return std::unexpected(Error::FromCode(ec));
    EXPECT_EQ(std::string(buf, 4), "ping");
    co_return (*conn)->PlainTcp() != nullptr;
  }

  // The TLS settings record that a connection was made with; null for a plain one.
  static SSL_CTX* settingsOf(const conn::ConnPtr& c) {
    auto* tls = dynamic_cast<conn::TlsConn*>(c.get());
    return tls != nullptr ? SSL_get_SSL_CTX(tls->native_handle()) : nullptr;
  }

  // A connection from dialUpstream, which the caller holds, so that a settings record it holds
  // cannot be freed and its address taken by another while they are compared.
  conn::ConnPtr dialHeld(const std::shared_ptr<Dialer>& d) {
    auto task = [](std::shared_ptr<Dialer> d) -> awaitable<Result<conn::ConnPtr>> {
      co_return co_await d->dialUpstream(Clock::now() + 10s);
    };
    Result<conn::ConnPtr> conn = Run(task(d));
    EXPECT_TRUE(conn) << conn.error().text();
    return conn ? std::move(*conn) : nullptr;
  }

  static test::TempDir* dir_;
  static test::TlsFiles good_, other_, mapped_;
  config::Server server_;
  Hello hello_;
  std::vector<std::string> heads_;
  std::string cipher_;
  std::vector<bool> reused_;  // per handshake of startTls's server: whether it resumed a session
  std::vector<std::string> hellos_;  // startHelloCatcher's records
  std::unique_ptr<ssl::context> server_ctx_;
  std::unique_ptr<test::TestUpstream> upstream_;
};

test::TempDir* DialTest::dir_ = nullptr;
test::TlsFiles DialTest::good_, DialTest::other_, DialTest::mapped_;

TEST_F(DialTest, ClientHelloAsStated) {
  startTls(good_);
  Result<bool> plain = Run(dialAndEcho(dialer("localhost", "https", true), Clock::now() + 10s));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(*plain);
  ASSERT_TRUE(hello_.seen);
  EXPECT_EQ(hello_.sni, "localhost");
  EXPECT_FALSE(hello_.extensions.contains(TLSEXT_TYPE_application_layer_protocol_negotiation));
  EXPECT_FALSE(hello_.extensions.contains(TLSEXT_TYPE_session_ticket));
  // The classic groups only: X25519, P-256, X448, P-521, P-384 and the finite-field ones.
  EXPECT_EQ(hello_.groups, (std::vector<int>{29, 23, 30, 25, 24, 256, 257, 258, 259, 260}));
  EXPECT_EQ(hello_.versions, (std::vector<int>{0x0304, 0x0303}));  // TLS 1.3 and 1.2 only
  // RSA key exchange is offered (TLS_RSA_WITH_AES_128_GCM_SHA256).
  EXPECT_NE(std::find(hello_.ciphers.begin(), hello_.ciphers.end(), 0x009C), hello_.ciphers.end());
}

// Connections share their TLS settings record, and send what a record of their own would send:
// two dials on one record and a dial on a record made anew (after the roots were read again),
// verified or not, send the same ClientHello but for the random, the session id and the key
// shares, and none offers a session to resume (no pre_shared_key, no session ticket).
TEST_F(DialTest, EveryConnectionSendsTheSameClientHello) {
  trustTestAuthority();
  startHelloCatcher();
  auto hello = [this](bool insecure) {
    // The catcher drops the connection after the hello: the dial itself fails.
    Result<bool> got = Run(dialAndEcho(dialer("localhost", "https", insecure), Clock::now() + 10s));
    EXPECT_FALSE(got);
  };
  hello(false);
  hello(false);
  ReloadSystemRoots();  // the verifying record is made anew
  hello(false);
  hello(true);
  hello(true);
  ASSERT_EQ(hellos_.size(), 5u);
  std::vector<int> first_extensions;
  const std::string first = maskedHello(hellos_[0], &first_extensions);
  ASSERT_FALSE(first.empty()) << "not one ClientHello record: " << hellos_[0].size() << " bytes";
  EXPECT_NE(first.find("localhost"), std::string::npos);  // the server name is in it
  EXPECT_NE(std::find(first_extensions.begin(), first_extensions.end(), TLSEXT_TYPE_key_share),
            first_extensions.end());
  for (int ext : {TLSEXT_TYPE_psk, TLSEXT_TYPE_session_ticket,
                  TLSEXT_TYPE_application_layer_protocol_negotiation}) {
    EXPECT_EQ(std::find(first_extensions.begin(), first_extensions.end(), ext),
              first_extensions.end())
        << "extension " << ext;
  }
  for (std::size_t i = 1; i < hellos_.size(); ++i) {
    SCOPED_TRACE("dial " + std::to_string(i + 1));
    EXPECT_NE(hellos_[i], hellos_[0]);  // the random differs before masking
    std::vector<int> extensions;
    EXPECT_EQ(maskedHello(hellos_[i], &extensions), first);
    EXPECT_EQ(extensions, first_extensions);
  }
}

// A server that resumes whatever a client offers (session cache and tickets on, as servers
// run) sees a full handshake on every connection of the dialer, on TLS 1.3 and on TLS 1.2. A
// client that does offer the session of its first connection is resumed: the server would
// show a resumption.
TEST_F(DialTest, NoConnectionResumesASession) {
  for (std::string ciphers : {"", "ECDHE-RSA-AES128-GCM-SHA256"}) {
    SCOPED_TRACE(ciphers.empty() ? "TLS 1.3" : "TLS 1.2");
    startTls(good_, ciphers);
    SSL_CTX* server = server_ctx_->native_handle();
    ASSERT_NE(SSL_CTX_get_session_cache_mode(server) & SSL_SESS_CACHE_SERVER, 0);
    ASSERT_EQ(SSL_CTX_get_options(server) & SSL_OP_NO_TICKET, 0u);
    for (bool insecure : {true, false}) {
      if (!insecure) trustTestAuthority();
      for (int i = 0; i < 2; ++i) {
        // The echo takes in what the server sends after its handshake (TLS 1.3's tickets).
        Result<bool> got =
            Run(dialAndEcho(dialer("localhost", "https", insecure), Clock::now() + 10s));
        ASSERT_TRUE(got) << got.error().text();
      }
    }
    EXPECT_EQ(reused_, (std::vector<bool>{false, false, false, false}));

    // The control: a client that keeps its first session and offers it on the second
    // connection.
    auto resuming = [](unsigned short port) -> awaitable<bool> {
      ssl::context settings(ssl::context::tls_client);
      settings.set_verify_mode(ssl::verify_none);
      SSL_SESSION* session = nullptr;
      bool resumed = false;
      for (int i = 0; i < 2; ++i) {
        ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, settings);
        co_await stream.lowest_layer().async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
        if (session != nullptr) SSL_set_session(stream.native_handle(), session);
        co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        co_await asio::async_write(stream, asio::buffer("ping", 4), asio::use_awaitable);
        char buf[4];
        co_await asio::async_read(stream, asio::buffer(buf), asio::use_awaitable);
        resumed = SSL_session_reused(stream.native_handle()) == 1;
        if (session == nullptr) session = SSL_get1_session(stream.native_handle());
        // As after a close_notify: OpenSSL makes the session of a connection freed without
        // one unresumable.
        SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      }
      SSL_SESSION_free(session);
      co_return resumed;
    };
    EXPECT_TRUE(Run(resuming(upstream_->port())));
    EXPECT_EQ(reused_, (std::vector<bool>{false, false, false, false, false, true}));
  }
}

// Each verification setting has its settings record, and each dial takes the one of its
// setting: against a server the system does not trust, a verifying dial is refused and one
// without verification accepted, whatever came before. A verifying dial also follows the roots
// as they change, on the same dialer.
TEST_F(DialTest, EachDialVerifiesAsItsSettingSays) {
  distrustTestAuthority();
  startTls(good_);
  for (bool insecure : {false, true, false, true, true, false, false}) {
    SCOPED_TRACE(insecure ? "insecure" : "verified");
    Result<bool> got = Run(dialAndEcho(dialer("127.0.0.1", "https", insecure), Clock::now() + 10s));
    EXPECT_EQ(got.has_value(), insecure) << (got ? "" : got.error().text());
    if (!got) {
      EXPECT_TRUE(got.error().text().starts_with(
          upstreamWhere() +
          "tls handshake: certificate verify failed: unable to get local issuer certificate"))
          << got.error().text();
    }
  }
  auto verifying = dialer("127.0.0.1", "https", false);
  for (bool trusted : {true, false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    if (trusted)
      trustTestAuthority();
    else
      distrustTestAuthority();
    Result<bool> got = Run(dialAndEcho(verifying, Clock::now() + 10s));
    EXPECT_EQ(got.has_value(), trusted) << (got ? "" : got.error().text());
  }
}

// One record per verification setting, taken by every connection: the pool's and the dialer's
// own dials, of any dialer. A verifying record is made anew once the roots are read again.
TEST_F(DialTest, ConnectionsShareOneSettingsRecordPerSetting) {
  trustTestAuthority();
  startTls(good_);
  auto verifying = dialer("127.0.0.1", "https", false);
  conn::ConnPtr v1 = dialHeld(verifying);
  conn::ConnPtr v2 = dialHeld(dialer("127.0.0.1", "https", false));
  conn::ConnPtr i1 = dialHeld(dialer("127.0.0.1", "https", true));
  conn::ConnPtr i2 = dialHeld(dialer("127.0.0.1", "https", true));
  ASSERT_TRUE(v1 && v2 && i1 && i2);
  EXPECT_EQ(settingsOf(v1), settingsOf(v2));
  EXPECT_EQ(settingsOf(i1), settingsOf(i2));
  EXPECT_NE(settingsOf(v1), settingsOf(i1));
  EXPECT_EQ(SSL_CTX_get_verify_mode(settingsOf(v1)), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_mode(settingsOf(i1)), SSL_VERIFY_NONE);

  // A connection that the pool's fill task dialled.
  auto pooled = NewDialer(ioc_.get_executor(), &server_, 1, false, nullptr);
  auto filled = [](std::shared_ptr<Dialer> d) -> awaitable<Result<conn::ConnPtr>> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (const auto until = Clock::now() + 30s; d->pool().Idle() < 1 && Clock::now() < until;) {
      tick.expires_after(2ms);
      co_await tick.async_wait(use_nothrow_awaitable);
    }
    bool from_idle = false;
    Result<conn::ConnPtr> conn = co_await d->pool().Get(Clock::now() + 10s, &from_idle);
    EXPECT_TRUE(from_idle);
    co_return conn;
  };
  Result<conn::ConnPtr> p = Run(filled(pooled));
  pooled->Close();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(settingsOf(*p), settingsOf(v1));

  ReloadSystemRoots();
  conn::ConnPtr v3 = dialHeld(verifying);
  conn::ConnPtr i3 = dialHeld(dialer("127.0.0.1", "https", true));
  ASSERT_TRUE(v3 && i3);
#ifdef _WIN32
  // Windows' chain engine is asked at each check: no record holds the roots there.
  EXPECT_EQ(settingsOf(v3), settingsOf(v1));
#else
  EXPECT_NE(settingsOf(v3), settingsOf(v1));
#endif
  EXPECT_EQ(settingsOf(i3), settingsOf(i1));  // no roots in it
  for (conn::ConnPtr* c : {&v1, &v2, &i1, &i2, &*p, &v3, &i3}) (*c)->Close();
}

// Dials on several threads at once take the shared records, also while a record is being made
// anew: every one succeeds, and those of a setting hold one record.
TEST_F(DialTest, DialsOnSeveralThreadsShareTheRecords) {
  trustTestAuthority();
  startTls(good_);
  constexpr int kThreads = 4;
  constexpr int kDials = 24;
  asio::thread_pool threads(kThreads);
  // Set once: a dialer's pool starts its first dial on the threads as soon as it is made.
  server_.Host = "127.0.0.1";
  server_.Port = upstream_->port();
  server_.Scheme = "https";
  auto make = [this, &threads](bool insecure) {
    auto d = NewDialer(threads.get_executor(), &server_, 1, insecure, nullptr);
    d->Close();
    return d;
  };
  const std::shared_ptr<Dialer> dialers[] = {make(false), make(true)};
  struct Outcome {
    std::mutex mu;
    std::vector<conn::ConnPtr> conns[2];  // by setting, held until compared
    std::vector<std::string> errors;
    int done = 0;
  } outcome;
  ReloadSystemRoots();  // the first verifying dials race to make the record anew
  for (int i = 0; i < kDials; ++i) {
    const int setting = i % 2;
    auto dial = [](std::shared_ptr<Dialer> d) -> awaitable<Result<conn::ConnPtr>> {
      co_return co_await d->dialUpstream(Clock::now() + 20s);
    };
    asio::co_spawn(threads, dial(dialers[setting]),
                   [&outcome, setting](std::exception_ptr e, Result<conn::ConnPtr> conn) {
                     std::lock_guard lock(outcome.mu);
                     if (e)
                       outcome.errors.push_back("thrown");
                     else if (!conn)
                       outcome.errors.push_back(conn.error().text());
                     else
                       outcome.conns[setting].push_back(std::move(*conn));
                     ++outcome.done;
                   });
  }
  // The server runs here, on the test's io_context, until every dial has ended.
  auto wait = [](Outcome& o) -> awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      {
        std::lock_guard lock(o.mu);
        if (o.done == kDials) break;
      }
      tick.expires_after(2ms);
      co_await tick.async_wait(use_nothrow_awaitable);
    }
  };
  Run(wait(outcome));
  std::lock_guard lock(outcome.mu);
  ASSERT_EQ(outcome.done, kDials);
  EXPECT_TRUE(outcome.errors.empty()) << outcome.errors[0];
  for (auto& conns : outcome.conns) {
    ASSERT_EQ(conns.size(), std::size_t{kDials / 2});
    for (const conn::ConnPtr& c : conns) EXPECT_EQ(settingsOf(c), settingsOf(conns[0]));
  }
  EXPECT_NE(settingsOf(outcome.conns[0][0]), settingsOf(outcome.conns[1][0]));
  // Closed and freed on their own threads, as the dialer's connections are.
  for (auto& conns : outcome.conns) {
    for (conn::ConnPtr& c : conns) {
      asio::post(threads, [c = std::move(c)]() mutable {
        c->Close();
        c.reset();
      });
    }
  }
  threads.join();
}

TEST_F(DialTest, NoServerNameForAnIpLiteral) {
  startTls(good_);
  ASSERT_TRUE(Run(dialAndEcho(dialer("127.0.0.1", "https", true), Clock::now() + 10s)));
  ASSERT_TRUE(hello_.seen);
  EXPECT_EQ(hello_.sni, "");
  EXPECT_FALSE(hello_.extensions.contains(TLSEXT_TYPE_server_name));
}

TEST_F(DialTest, ServerThatOnlySpeaksRsaKeyExchange) {
  startTls(good_, "AES128-GCM-SHA256");
  Result<bool> plain = Run(dialAndEcho(dialer("127.0.0.1", "https", true), Clock::now() + 10s));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(cipher_, "AES128-GCM-SHA256");
}

// The reasons are OpenSSL's texts on both platforms; on Windows the system's code follows.
TEST_F(DialTest, CertificateVerification) {
  struct Case {
    const char* what;
    bool other_cert;  // a certificate for "other.test" only, from the same authority
    bool trusted;     // the authority is among the roots
    std::string host;
    bool insecure;
    bool ok;
    std::string reason;  // of a refusal
  } const cases[] = {
      {"address in the certificate", false, true, "127.0.0.1", false, true, ""},
      {"name in the certificate", false, true, "localhost", false, true, ""},
      {"untrusted authority", false, false, "127.0.0.1", false, false,
       "unable to get local issuer certificate"},
      {"untrusted authority, by name", false, false, "localhost", false, false,
       "unable to get local issuer certificate"},
      {"untrusted but insecure", false, false, "127.0.0.1", true, true, ""},
      {"address not in the certificate", true, true, "127.0.0.1", false, false,
       "IP address mismatch"},
      {"name not in the certificate", true, true, "localhost", false, false, "hostname mismatch"},
      {"wrong name but insecure", true, true, "localhost", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trusted)
      trustTestAuthority();
    else
      distrustTestAuthority();
    startTls(c.other_cert ? other_ : good_);
    Result<bool> got = Run(dialAndEcho(dialer(c.host, "https", c.insecure), Clock::now() + 10s));
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    if (!c.ok && !got) {
      // The server is named, and the step: the client's log line must not blame its target.
      EXPECT_TRUE(got.error().text().starts_with(
          upstreamWhere() + "tls handshake: " + "certificate verify failed: " + c.reason))
          << got.error().text();
#ifdef _WIN32
      // The server sends no more than its own certificate: without the root the chain ends
      // there (CERT_E_CHAINING; CERT_E_UNTRUSTEDROOT where the root is known but not trusted).
      const std::string& text = got.error().text();
      if (c.trusted) {
        EXPECT_TRUE(text.ends_with("(system error 0x800B010F)")) << text;  // CERT_E_CN_NO_MATCH
      } else {
        EXPECT_TRUE(text.ends_with("(system error 0x800B010A)") ||
                    text.ends_with("(system error 0x800B0109)"))
            << text;
      }
#endif
    }
  }
}

// The server sends its certificate and the intermediate authority that signed it; only the
// root is trusted. The chain is built from what the server sent (on Windows: the chain the
// handshake received, handed to the chain engine as an additional store); a server that sends
// only its own certificate cannot be verified.
TEST_F(DialTest, ChainThroughAnIntermediateThatTheServerSends) {
  const test::TlsFiles intermediate = test::MakeIntermediate(subdir("intermediate"), good_);
  const test::TlsFiles leaf = test::MakeTlsFiles(subdir("behind-intermediate"),
                                                 "DNS:localhost,IP:127.0.0.1", &intermediate);
  Result<std::string> leaf_pem = ReadFile(leaf.cert);
  Result<std::string> intermediate_pem = ReadFile(intermediate.ca);
  ASSERT_TRUE(leaf_pem && intermediate_pem);
  const std::string chain = subdir("behind-intermediate") + "/chain.pem";
  ASSERT_TRUE(WriteFile(chain, *leaf_pem + *intermediate_pem, 0600));
  trustTestAuthority();
  for (bool sends_chain : {true, false}) {
    SCOPED_TRACE(sends_chain ? "server sends the intermediate" : "server sends its own only");
    startTls(test::TlsFiles{good_.ca, sends_chain ? chain : leaf.cert, leaf.key});
    for (std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      Result<bool> got = Run(dialAndEcho(dialer(host, "https", false), Clock::now() + 10s));
      if (sends_chain) {
        EXPECT_TRUE(got) << got.error().text();
      } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text().starts_with(
            upstreamWhere() +
            "tls handshake: certificate verify failed: unable to get local issuer certificate"))
            << got.error().text();
      }
    }
  }
}

#ifdef _WIN32
// An intermediate authority that the server does not send but that the user's CA store holds:
// Windows' chain engine finds it there, as it finds a root that it has to fetch from Windows
// Update first. A copy of the ROOT store in OpenSSL, which the core verified with before, sees
// neither.
TEST_F(DialTest, SystemStoreCompletesTheChainTheServerSent) {
  const test::TlsFiles intermediate = test::MakeIntermediate(subdir("stored-intermediate"), good_);
  const test::TlsFiles leaf =
      test::MakeTlsFiles(subdir("behind-stored"), "DNS:localhost,IP:127.0.0.1", &intermediate);
  test::TrustAsSystemRoot(good_.ca);
  test::AddSystemIntermediate(intermediate.ca);
  ReloadSystemRoots();
  startTls(leaf);  // its own certificate only
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Result<bool> got = Run(dialAndEcho(dialer(host, "https", false), Clock::now() + 10s));
    EXPECT_TRUE(got) << got.error().text();
  }
}
#endif

TEST_F(DialTest, Ipv6LiteralIsBracketedAndVerifiedByAddress) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  trustTestAuthority();
  startTls(good_, "", false, asio::ip::address_v6::loopback());
  Result<bool> got = Run(dialAndEcho(dialer("::1", "https", false), Clock::now() + 10s));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(hello_.extensions.contains(TLSEXT_TYPE_server_name));
}

// An IPv6 zone ("%1", "%eth0") only chooses the interface that the dial leaves by, and no
// certificate names one: the address is checked without it. A certificate for another name is
// refused before the CONNECT request, and the credentials in it, can be sent.
TEST_F(DialTest, AddressWithAZoneIsCheckedWithoutTheZone) {
  trustTestAuthority();
  const asio::ip::address v4 = asio::ip::address_v4::loopback();
  const asio::ip::address v6 = asio::ip::address_v6::loopback();
  struct Case {
    const char* what;
    std::string host;
    asio::ip::address listen;
    const test::TlsFiles* files;
    bool ok;
  };
  std::vector<Case> cases;
#ifndef _WIN32  // Windows' IPv6 sockets take no IPv4-mapped peer unless told to
  cases.push_back({"mapped address with a zone, certificate for another name", "::ffff:127.0.0.1%1",
                   v4, &other_, false});
  cases.push_back({"mapped address with a zone, certificate for that address", "::ffff:127.0.0.1%1",
                   v4, &mapped_, true});
#endif
  if (haveIpv6Loopback()) {
    cases.push_back(
        {"IPv6 address with a zone, certificate for another name", "::1%1", v6, &other_, false});
    cases.push_back(
        {"IPv6 address with a zone, certificate for that address", "::1%1", v6, &good_, true});
  }
  if (cases.empty()) GTEST_SKIP() << "no IPv6 here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startConnectServer(*c.files, c.listen);
    server_.Username = "user";
    server_.Password = "secret";
    Result<std::string> got = Run(connectAndEcho(dialer(c.host, "https", false)));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "ping");
      ASSERT_EQ(heads_.size(), 1u);
      EXPECT_NE(heads_[0].find("Proxy-Authorization: Basic "), std::string::npos);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find("certificate verify failed"), std::string::npos)
          << got.error().text();
      EXPECT_TRUE(heads_.empty()) << heads_[0];
    }
  }
}

#ifdef __linux__
// A link-local address of this machine and its interface, from /proc/net/if_inet6; none when
// the machine has none.
std::optional<std::pair<std::string, std::string>> linkLocalAddress() {
  std::ifstream in("/proc/net/if_inet6");
  std::string hex, index, length, scope, flags, name;
  while (in >> hex >> index >> length >> scope >> flags >> name) {
    if (hex.size() != 32 || !hex.starts_with("fe80")) continue;
    asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i)
      bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return std::pair(asio::ip::address_v6(bytes).to_string(), name);
  }
  return std::nullopt;
}

// The case zones are needed for: a server on the local network by its link-local address.
TEST_F(DialTest, LinkLocalServerIsCheckedByItsAddress) {
  const auto link_local = linkLocalAddress();
  if (!link_local) GTEST_SKIP() << "no link-local address here";
  const auto& [address, interface] = *link_local;
  const std::string host = address + "%" + interface;
  const test::TlsFiles files = test::MakeTlsFiles(subdir("link-local"), "IP:" + address, &good_);
  trustTestAuthority();
  for (const test::TlsFiles* cert : std::vector<const test::TlsFiles*>{&files, &other_}) {
    SCOPED_TRACE(cert == &files ? "certificate for the address" : "certificate for another name");
    try {
      startConnectServer(*cert, asio::ip::make_address(host));
    } catch (const std::exception& e) {
      GTEST_SKIP() << "cannot listen on " << host << ": " << e.what();
    }
    server_.Username = "user";
    server_.Password = "secret";
    Result<std::string> got = Run(connectAndEcho(dialer(host, "https", false)));
    if (cert == &files) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(heads_.size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find("certificate verify failed"), std::string::npos)
          << got.error().text();
      EXPECT_TRUE(heads_.empty());
    }
  }
}
#endif

// The identity the certificate is checked against is set whole, or the dial fails: a host that
// OpenSSL cannot take as a name (here one with a NUL byte, of which a C string, the lookup and
// the server name would see only the first part) is refused before the handshake begins, not
// checked as its first part.
TEST_F(DialTest, HostThatCannotBeCheckedFailsTheDial) {
  trustTestAuthority();
  startConnectServer(good_, asio::ip::address_v4::loopback());
  server_.Username = "user";
  server_.Password = "secret";
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "insecure" : "verified");
    Result<std::string> got =
        Run(connectAndEcho(dialer(std::string("localhost\0.other.test", 21), "https", insecure)));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("localhost\\x00.other.test"), std::string::npos)
        << got.error().text();
    EXPECT_FALSE(hello_.seen);
    EXPECT_TRUE(heads_.empty());
  }
}

// A port outside 1-65535 fails the dial before any lookup or connection, for a name as for an
// address. The system's lookup takes a name's port text modulo 65536: 89479 would become 23943,
// and the credentials would go to whatever listens there.
TEST_F(DialTest, PortOutsideTheRangeFailsBeforeAnyConnection) {
  constexpr unsigned short kWrapped = 89479 - 65536;
  // Listeners on the wrapped port, to see that nothing arrives there. Another process may hold
  // the port; the table is checked all the same.
  std::size_t arrived = 0;
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
    auto listener = std::make_unique<tcp::acceptor>(ioc_);
    const tcp::endpoint endpoint(address, kWrapped);
    error_code ec;
    listener->open(endpoint.protocol(), ec);
#ifndef _WIN32  // past the connections of an earlier run that wait out TIME_WAIT
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(16, ec);
    if (ec) {
      std::cout << "not watching " << endpoint << ": " << ec.message() << "\n";
      continue;
    }
    auto accept = [](tcp::acceptor& a, std::size_t& arrived) -> awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await a.async_accept(use_nothrow_awaitable);
        if (ec) co_return;
        ++arrived;
      }
    };
    asio::co_spawn(ioc_, accept(*listener, arrived), asio::detached);
    listeners.push_back(std::move(listener));
  }

  struct Case {
    std::string host;
    std::string port;
  };
  std::vector<Case> cases;
  for (std::string host : {"localhost", "127.0.0.1", "no-such-name.invalid"})
    for (std::string port : {"0", "65536", "89479", "-1", "", "http"})
      cases.push_back({host, port});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " port \"" + c.port + "\"");
    const std::string want = "port \"" + c.port + "\" is not a number from 1 to 65535";
    const auto start = Clock::now();
    auto tcp = [](std::string host, std::string port) -> awaitable<Result<tcp::endpoint>> {
      // Named first: GCC 12 copies an aggregate made inside a co_await expression bitwise.
      HostPort target{std::move(host), std::move(port)};
      Result<tcp::socket> socket = co_await dialTCP(Clock::now() + 10s, std::move(target));
      if (!socket) co_return std::unexpected(socket.error());
      co_return socket->remote_endpoint();
    };
    Result<tcp::endpoint> remote = Run(tcp(c.host, c.port));
    EXPECT_FALSE(remote) << "connected to " << *remote;
    if (!remote) {
      EXPECT_EQ(remote.error().text(), want);
    }
    EXPECT_LT(Clock::now() - start, 1s);  // no lookup, which for .invalid may take long
    if (c.port.empty()) continue;         // "host:" is refused for its form already
    Result<conn::ConnPtr> direct = Run(DialDirect(Clock::now() + 10s, c.host + ":" + c.port));
    EXPECT_FALSE(direct) << "connected to " << (*direct)->RemoteAddr();
    if (!direct) {
      EXPECT_EQ(direct.error().text(), want);
    }
  }

  // Through the dialer, credentials and all (a port of 0 or below means 443 there).
  server_.Username = "user";
  server_.Password = "secret";
  for (std::string host : {"localhost", "127.0.0.1"}) {
    for (std::int32_t port : {65536, 89479}) {
      SCOPED_TRACE(host + " server port " + std::to_string(port));
      for (bool tls : {true, false}) {
        server_.Host = host;
        server_.Port = port;
        server_.Scheme = tls ? "https" : "http";
        auto d = NewDialer(ioc_.get_executor(), &server_, 1, true, nullptr);
        d->Close();
        Result<std::string> got = Run(connectAndEcho(d));
        EXPECT_FALSE(got) << "tunnel through port " << port;
        if (!got) {
          EXPECT_EQ(got.error().text(), upstreamWhere() + "port \"" + std::to_string(port) +
                                            "\" is not a number from 1 to 65535");
        }
      }
    }
  }
  ioc_.poll();  // any accept that is due
  EXPECT_EQ(arrived, 0u);
  if (listeners.empty()) std::cout << "port 23943 was not watched\n";
}

TEST_F(DialTest, SchemeHttpInAnyCaseMeansPlainTcp) {
  for (std::string scheme : {"http", "HTTP", "hTtP", "https", "", "socks5"}) {
    SCOPED_TRACE("scheme \"" + scheme + "\"");
    const bool plain = scheme.size() == 4;
    if (plain) {
      upstream_ = std::make_unique<test::TestUpstream>(
          ioc_.get_executor(),
          [](tcp::socket socket, std::size_t) -> awaitable<void> { co_await test::Echo(socket); });
    } else {
      startTls(good_);
    }
    Result<bool> got = Run(dialAndEcho(dialer("127.0.0.1", scheme, true), Clock::now() + 10s));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, plain);
  }
}

// The usual way a pooled connection dies: the server drops a TLS connection it has held idle
// for a while, without a close_notify. The next Connect on it runs once more on a fresh one.
TEST_F(DialTest, DroppedPooledTlsConnectionIsReplacedOnce) {
  server_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  server_ctx_->use_certificate_chain_file(good_.cert);
  server_ctx_->use_private_key_file(good_.key, ssl::context::pem);
  bool dropped = false;
  auto serve = [](ssl::context* ctx, bool* dropped, tcp::socket socket,
                  std::size_t number) -> awaitable<void> {
    ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow_awaitable);
    if (ec) co_return;
    if (number == 0) {
      stream.lowest_layer().close();
      *dropped = true;
      co_return;
    }
    std::string head;
    char c;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(&c, 1), use_nothrow_awaitable);
      if (rec) co_return;
      head += c;
    }
    auto [wec, wn] = co_await asio::async_write(
        stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), use_nothrow_awaitable);
    char buf[64];
    for (int i = 0; i < 100 && !wec; ++i) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
      if (rec) break;
      std::tie(wec, wn) =
          co_await asio::async_write(stream, asio::buffer(buf, n), use_nothrow_awaitable);
    }
  };
  upstream_ = std::make_unique<test::TestUpstream>(
      ioc_.get_executor(), [this, serve, &dropped](tcp::socket socket, std::size_t n) {
        return serve(server_ctx_.get(), &dropped, std::move(socket), n);
      });
  server_.Host = "127.0.0.1";
  server_.Port = upstream_->port();
  server_.Scheme = "https";
  auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, true, nullptr);
  auto wait = [](Dialer& dialer, bool& dropped) -> awaitable<bool> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // The bound only keeps a pool that never refills from hanging the test.
    for (const auto until = Clock::now() + 30s;
         !(dropped && dialer.pool().Idle() == 1) && Clock::now() < until;) {
      tick.expires_after(2ms);
      co_await tick.async_wait(use_nothrow_awaitable);
    }
    co_return dropped&& dialer.pool().Idle() == 1;
  };
  ASSERT_TRUE(Run(wait(*dialer, dropped)));
  auto task = [](std::shared_ptr<Dialer> dialer) -> awaitable<Result<std::string>> {
    Result<conn::ConnPtr> tunnel = co_await dialer->Connect(Clock::now() + 10s, "a.test:443");
    if (!tunnel) co_return std::unexpected(tunnel.error());
    co_await asio::async_write(**tunnel, asio::buffer("ping", 4), asio::use_awaitable);
    char buf[4];
    auto [ec, n] = co_await asio::async_read(**tunnel, asio::buffer(buf), use_nothrow_awaitable);
    if (ec) co_return std::unexpected(Error::FromCode(ec));
    co_return std::string(buf, n);
  };
  Result<std::string> got = Run(task(dialer));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "ping");
  EXPECT_EQ(upstream_->accepted(), 2u);
  dialer->Close();
}

TEST_F(DialTest, PortZeroOrBelowMeans443) {
  // An address of its own in 127/8, so that no other listener on port 443 gets in the way.
  const auto address = asio::ip::make_address("127.83.41.7");
  tcp::acceptor listener(ioc_);
  error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(address, 443), ec);
  if (!ec) listener.listen(16, ec);
  if (ec) GTEST_SKIP() << "cannot listen on port 443: " << ec.message();
  for (int port : {0, -1}) {
    SCOPED_TRACE(port);
    server_.Host = address.to_string();
    server_.Port = port;
    server_.Scheme = "http";
    auto dialer = NewDialer(ioc_.get_executor(), &server_, 1, false, nullptr);
    dialer->Close();
    auto task = [](std::shared_ptr<Dialer> dialer) -> awaitable<Result<tcp::endpoint>> {
      Result<conn::ConnPtr> conn = co_await dialer->dialUpstream(Clock::now() + 10s);
      if (!conn) co_return std::unexpected(conn.error());
      co_return (*conn)->RemoteAddr();  // the kernel completes the connect; no accept needed
    };
    Result<tcp::endpoint> remote = Run(task(dialer));
    ASSERT_TRUE(remote) << remote.error().text();
    EXPECT_EQ(*remote, tcp::endpoint(address, 443));
  }
}

TEST_F(DialTest, HandshakeIsBoundedByTheDeadline) {
  startTls(good_, "", /*stall=*/true);
  Result<bool> got = Run(dialAndEcho(dialer("127.0.0.1", "https", true), Clock::now() + 200ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  EXPECT_EQ(got.error().text(),
            upstreamWhere() + "tls handshake: " + error_code(asio::error::timed_out).message());
}

// A server that cannot be reached is named, and so is the address that refused: the client's
// failure line must not read as if its target had refused.
TEST_F(DialTest, UnreachableServerIsNamed) {
  const unsigned short closed_port = test::FreePort();
  for (std::string scheme : {"https", "http"}) {
    SCOPED_TRACE(scheme);
    server_.Host = "127.0.0.1";
    server_.Port = closed_port;
    server_.Scheme = scheme;
    auto d = NewDialer(ioc_.get_executor(), &server_, 1, true, nullptr);
    d->Close();
    Result<std::string> got = Run(connectAndEcho(d));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), asio::error::connection_refused);
    const std::string at = "127.0.0.1:" + std::to_string(closed_port);
    EXPECT_EQ(got.error().text(), "upstream " + at + ": dial tcp " + at + ": connect: " +
                                      error_code(asio::error::connection_refused).message());
  }
}

TEST_F(DialTest, DialDirect) {
  upstream_ = std::make_unique<test::TestUpstream>(
      ioc_.get_executor(),
      [](tcp::socket socket, std::size_t) -> awaitable<void> { co_await test::Echo(socket); });
  const std::string port = std::to_string(upstream_->port());
  auto direct = [](std::string address,
                   Clock::time_point deadline) -> awaitable<Result<std::string>> {
    Result<conn::ConnPtr> conn = co_await DialDirect(deadline, address);
    if (!conn) co_return std::unexpected(conn.error());
    tcp::socket* socket = (*conn)->PlainTcp();
    EXPECT_NE(socket, nullptr);
    if (socket != nullptr) {
      tcp::socket::keep_alive keep_alive;
      tcp::no_delay no_delay;
      socket->get_option(keep_alive);
      socket->get_option(no_delay);
      EXPECT_TRUE(keep_alive.value());
      EXPECT_TRUE(no_delay.value());
#ifdef __linux__  // probing after 30 s of silence, then every 30 s; Windows cannot be asked
      int idle = 0, interval = 0;
      socklen_t len = sizeof(int);
      ::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
      ::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
      EXPECT_EQ(idle, 30);
      EXPECT_EQ(interval, 30);
#endif
    }
    co_await asio::async_write(**conn, asio::buffer("hi", 2), asio::use_awaitable);
    char buf[2];
    co_await asio::async_read(**conn, asio::buffer(buf), asio::use_awaitable);
    co_return std::string(buf, 2);
  };
  Result<std::string> got = Run(direct("127.0.0.1:" + port, Clock::now() + 10s));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "hi");

  got = Run(direct("127.0.0.1", Clock::now() + 10s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "address 127.0.0.1: missing port");

  got = Run(direct("127.0.0.1:" + port, Clock::now() - 1s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  EXPECT_EQ(got.error().text(),
            "dial tcp 127.0.0.1:" + port + ": " + error_code(asio::error::timed_out).message());

  // A port of this process's own where nothing listens: a port the system handed to a listener
  // a moment ago could be handed to another process's listener next.
  const unsigned short closed_port = test::FreePort();
  got = Run(direct("127.0.0.1:" + std::to_string(closed_port), Clock::now() + 10s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), asio::error::connection_refused);
  EXPECT_EQ(got.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) +
                ": connect: " + error_code(asio::error::connection_refused).message());
}

bool refuseLoopback(const asio::ip::address& ip) noexcept { return !IsLoopbackTarget(ip); }
bool refuseIPv6(const asio::ip::address& ip) noexcept { return ip.is_v4(); }

// The filter is asked about each address the target gives, literal or looked up, before any
// connect: refused everywhere, the dial fails with its own code and nothing is connected to;
// an address it lets through is dialled as usual.
TEST_F(DialTest, DialDirectConnectsOnlyWhereTheFilterAllows) {
  upstream_ = std::make_unique<test::TestUpstream>(
      ioc_.get_executor(),
      [](tcp::socket socket, std::size_t) -> awaitable<void> { co_await test::Echo(socket); });
  const std::string port = std::to_string(upstream_->port());
  struct Case {
    std::string address;
    AddressFilter allowed;
    bool connects;
    std::vector<std::string> refused_at;  // the address the error may name: the last refused
  } const cases[] = {
      {"127.0.0.1:" + port, &refuseLoopback, false, {"127.0.0.1:" + port}},
      // the name's addresses, not the name
      {"localhost:" + port, &refuseLoopback, false, {"127.0.0.1:" + port, "[::1]:" + port}},
      {"[::ffff:127.0.0.1]:" + port, &refuseLoopback, false, {"[::ffff:127.0.0.1]:" + port}},
      {"127.0.0.1:" + port, &refuseIPv6, true, {}},
      {"localhost:" + port, &refuseIPv6, true, {}},
      {"127.0.0.1:" + port, nullptr, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<conn::ConnPtr> conn = Run(DialDirect(Clock::now() + 10s, c.address, c.allowed));
    if (c.connects) {
      ASSERT_TRUE(conn) << conn.error().text();
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().code(), AddressNotAllowed());
      const std::string& text = conn.error().text();
      EXPECT_TRUE(std::any_of(c.refused_at.begin(), c.refused_at.end(), [&](const auto& at) {
        return text == "dial tcp " + at + ": address not allowed";
      })) << text;
    }
  }
  // The listener accepts in order: once it has the three dials that connected, a connection
  // made by a refused dial before them would have been accepted too.
  Run([&]() -> awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 6000 && upstream_->accepted() < 3; ++i) {
      tick.expires_after(5ms);
      co_await tick.async_wait(use_nothrow_awaitable);
    }
  }());
  EXPECT_EQ(upstream_->accepted(), 3u);
}

}  // namespace
}  // namespace larchmoor::outbound
