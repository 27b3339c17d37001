#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "conn/tls_conn.hpp"
#include "gfwlist/gfwlist.hpp"
#include "rulefetch/fetch.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_files.hpp"

// Fetch over TLS verified against the system's trust (no settings of the caller's), against a
// server in this process: the same tests run under wine, where Windows' chain engine and SSL
// policy verify.
namespace larchmoor::rulefetch {
namespace {

namespace ssl = asio::ssl;

const std::string kServedList =
    "[AutoProxy 0.2.9]\n! a list long enough to count\n||served.test\n||trusted.test\n";
const std::string kServedText =  // through Decode: plain text, trimmed
    "[AutoProxy 0.2.9]\n! a list long enough to count\n||served.test\n||trusted.test";

// An HTTPS server on 127.0.0.1 with the given certificate, on a thread of its own (Fetch blocks
// the test's thread), that answers every request with kServedList.
class TlsListServer {
 public:
  explicit TlsListServer(const test::TlsFiles& files)
      : settings_(ssl::context::tls_server),
        acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    settings_.use_certificate_chain_file(files.cert);
    settings_.use_private_key_file(files.key, ssl::context::pem);
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsListServer() {
    ioc_.stop();
    thread_.join();
  }
  TlsListServer(const TlsListServer&) = delete;
  TlsListServer& operator=(const TlsListServer&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Requests that arrived through a completed handshake.
  int served() const { return served_; }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow_awaitable);
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }
  awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), settings_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow_awaitable);
    if (ec) co_return;
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                                    use_nothrow_awaitable);
    if (rec) co_return;
    ++served_;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kServedList.size()) +
        "\r\nConnection: close\r\n\r\n" + kServedList;
    co_await asio::async_write(stream, asio::buffer(reply), use_nothrow_awaitable);
  }

  asio::io_context ioc_;
  ssl::context settings_;
  tcp::acceptor acceptor_;
  std::atomic<int> served_{0};
  std::thread thread_;
};

class FetchTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conn::InitTls();
    dir_ = new test::TempDir();
    named_ = test::MakeTlsFiles(subdir("named"), "DNS:list.test,IP:127.0.0.1");
    // From the same authority, so that only the names they hold tell them apart.
    other_ = test::MakeTlsFiles(subdir("other"), "DNS:other.test,IP:127.0.0.2", &named_);
    mapped_ = test::MakeTlsFiles(subdir("mapped"), "IP:::ffff:127.0.0.1", &named_);
  }
  static void TearDownTestSuite() { delete dir_; }
  void TearDown() override { trust(false); }

  static std::string subdir(const std::string& name) {
    const std::string path = dir_->path() + "/" + name;
    std::filesystem::create_directory(path);
    return path;
  }
  // The authority among the system's roots, or not; verification is told to read them again.
  static void trust(bool trusted) { test::SetTestRootTrusted(named_.ca, trusted); }
  // Every name is this machine.
  static Result<std::vector<asio::ip::address>> thisMachine(const std::string&) {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }

  struct Case {
    const char* what;
    bool trusted;
    const test::TlsFiles* files;
    std::string host;    // as it goes into the URL
    std::string reason;  // of a refusal; empty: the list arrives
  };
  static void check(const Case& c) {
    SCOPED_TRACE(c.what);
    trust(c.trusted);
    TlsListServer server(*c.files);
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/list";
    const FetchResult r =
        Fetch({.sources = {url}, .per_request = std::chrono::seconds(15), .resolve = thisMachine});
    if (c.reason.empty()) {
      EXPECT_FALSE(r.error) << r.error->text();
      EXPECT_EQ(r.text, kServedText);
      EXPECT_EQ(server.served(), 1);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error->text().find("certificate verify failed: " + c.reason), std::string::npos)
          << r.error->text();
      EXPECT_EQ(r.text, gfwlist::kFallbackText);
      EXPECT_EQ(server.served(), 0);  // the request never went out
    }
  }

  static test::TempDir* dir_;
  static test::TlsFiles named_, other_, mapped_;
};

test::TempDir* FetchTrustTest::dir_ = nullptr;
test::TlsFiles FetchTrustTest::named_, FetchTrustTest::other_, FetchTrustTest::mapped_;

TEST_F(FetchTrustTest, SystemTrustAndTheHostDecide) {
  const Case cases[] = {
      {"trusted authority, name in the certificate", true, &named_, "list.test", ""},
      {"trusted authority, address in the certificate", true, &named_, "127.0.0.1", ""},
      {"certificate for another name", true, &other_, "list.test", "hostname mismatch"},
      {"certificate for another address", true, &other_, "127.0.0.1", "IP address mismatch"},
      {"authority the system does not trust", false, &named_, "list.test",
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) check(c);
}

// A zone ("%25" in a URL, RFC 6874) is left out of the check, as the upstream dialer leaves it
// out; the address itself must be in the certificate. (Here every host is looked up as
// 127.0.0.1, so the zone does not have to work for the connection.)
TEST_F(FetchTrustTest, AddressWithAZoneIsCheckedWithoutTheZone) {
  const Case cases[] = {
      {"certificate for another name", true, &other_, "[::ffff:127.0.0.1%251]",
       "IP address mismatch"},
      {"certificate for the address", true, &mapped_, "[::ffff:127.0.0.1%251]", ""},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace larchmoor::rulefetch
