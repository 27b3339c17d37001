#include "testing/squid.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "conn/tls_conn.hpp"
#include "outbound/dialer.hpp"
#include "testing/co_test.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_upstream.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::outbound {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Squid as a real upstream: HTTPS and plain ports, Basic auth, a throwaway certificate.
class SquidTest : public test::CoTest {
 protected:
  static void SetUpTestSuite() {
    if (!test::Squid::Available()) return;
    conn::InitTls();
    dir_ = new test::TempDir();
    files_ = test::MakeTlsFiles(dir_->path(), "IP:127.0.0.1");
    squid_ = test::Squid::Start(dir_->path(), files_.cert, files_.key, "alice", "s3cret").release();
  }
  static void TearDownTestSuite() {
    delete squid_;
    squid_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (squid_ == nullptr) GTEST_SKIP() << "squid is not installed";
    target_ = std::make_unique<test::TestUpstream>(
        ioc_.get_executor(),
        [](tcp::socket socket, std::size_t) -> awaitable<void> { co_await test::Echo(socket); });
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::shared_ptr<Dialer> dialer(std::string scheme, std::string password, bool insecure) {
    server_.Host = "127.0.0.1";
    server_.Scheme = scheme;
    server_.Port = scheme == "http" ? squid_->http_port() : squid_->https_port();
    server_.Username = "alice";
    server_.Password = std::move(password);
    return NewDialer(ioc_.get_executor(), &server_, 2, insecure, recorder_.get());
  }

  // A tunnel to the echo target, `size` bytes each way, written and read at the same time.
  awaitable<Result<std::string>> roundTrip(std::shared_ptr<Dialer> dialer, std::size_t size) {
    const std::string target = "127.0.0.1:" + std::to_string(target_->port());
    Result<conn::ConnPtr> tunnel = co_await dialer->Connect(Clock::now() + 15s, target);
    if (!tunnel) co_return std::unexpected(tunnel.error());
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
    std::string in(size, '\0');
    conn::StreamConn& t = **tunnel;
    t.SetDeadline(Clock::now() + 15s);
    auto [wec, rec] = co_await (writeAll(t, out) && readAll(t, in));
    t.Close();
    if (wec) co_return std::unexpected(Error::FromCode(wec));
    if (rec) co_return std::unexpected(Error::FromCode(rec));
    EXPECT_TRUE(in == out);
    co_return in.substr(0, 8);
  }
  static awaitable<error_code> writeAll(conn::StreamConn& t, const std::string& out) {
    auto [ec, n] = co_await asio::async_write(t, asio::buffer(out), use_nothrow_awaitable);
    co_return ec;
  }
  static awaitable<error_code> readAll(conn::StreamConn& t, std::string& in) {
    auto [ec, n] = co_await asio::async_read(t, asio::buffer(in), use_nothrow_awaitable);
    co_return ec;
  }

  static test::TempDir* dir_;
  static test::TlsFiles files_;
  static test::Squid* squid_;
  config::Server server_;
  std::unique_ptr<test::TestUpstream> target_;
  std::shared_ptr<stats::Recorder> recorder_ = stats::Recorder::New(ioc_.get_executor(), "", false);
};

test::TempDir* SquidTest::dir_ = nullptr;
test::TlsFiles SquidTest::files_;
test::Squid* SquidTest::squid_ = nullptr;

TEST_F(SquidTest, TunnelCarriesDataBothWaysWithInsec) {
  auto d = dialer("https", "s3cret", true);
  Result<std::string> got = Run(roundTrip(d, 1 << 20));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(recorder_->Snapshot().BytesUp, 1 << 20);
  EXPECT_EQ(recorder_->Snapshot().BytesDown, 1 << 20);
  d->Close();
}

TEST_F(SquidTest, UntrustedCertificateFailsTheHandshake) {
  auto d = dialer("https", "s3cret", false);
  Result<std::string> got = Run(roundTrip(d, 16));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("certificate verify failed"), std::string::npos)
      << got.error().text();
  d->Close();
}

TEST_F(SquidTest, TrustedCertificateVerifiesByAddress) {
  ::setenv("SSL_CERT_FILE", files_.ca.c_str(), 1);
  auto d = dialer("https", "s3cret", false);
  Result<std::string> got = Run(roundTrip(d, 16));
  ASSERT_TRUE(got) << got.error().text();
  d->Close();
}

TEST_F(SquidTest, WrongPasswordIsRefusedWith407) {
  auto d = dialer("https", "wrong", true);
  Result<std::string> got = Run(roundTrip(d, 16));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "upstream 127.0.0.1:" + std::to_string(squid_->https_port()) +
                                    ": proxy CONNECT: HTTP/1.1 407 Proxy Authentication Required");
  d->Close();
}

TEST_F(SquidTest, SchemeHttpUsesThePlainPort) {
  auto d = dialer("http", "s3cret", false);
  Result<std::string> got = Run(roundTrip(d, 64 << 10));
  ASSERT_TRUE(got) << got.error().text();
  d->Close();
}

}  // namespace
}  // namespace larchmoor::outbound
