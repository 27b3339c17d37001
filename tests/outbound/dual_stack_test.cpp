// Dials to a name whose first address is an IPv6 address that never answers and whose second
// is 127.0.0.1. Run by dual_stack.sh inside a private network namespace that provides that name
// (see the script); outside it every case is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/ip.hpp"
#include "outbound/dialer.hpp"
#include "testing/co_test.hpp"
#include "testing/platform.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::outbound {
namespace {

using namespace std::chrono_literals;

// Far below the 12 seconds in which a dial that tries the addresses in turn gives up, far
// above the quarter second after which the second address is tried.
constexpr auto kPrompt = 3s;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class DualStackTest : public test::CoTest {
 protected:
  void SetUp() override {
    name_ = environment("LARCHMOOR_DUAL_STACK_NAME");
    hole_ = environment("LARCHMOOR_DUAL_STACK_HOLE");
    if (name_.empty() || hole_.empty()) GTEST_SKIP() << "not inside the namespace of dual_stack.sh";
    // The case this is about: the address that hangs comes first.
    const Result<std::vector<asio::ip::address>> addresses = ResolveHost(name_);
    ASSERT_TRUE(addresses) << addresses.error().text();
    ASSERT_EQ(addresses->size(), 2u);
    ASSERT_EQ((*addresses)[0], asio::ip::make_address(hole_));
    ASSERT_EQ((*addresses)[1], asio::ip::make_address("127.0.0.1"));
  }

  std::string name_, hole_;
};

// Reads a CONNECT request, accepts it and echoes.
awaitable<void> acceptConnect(tcp::socket socket, std::size_t) {
  const std::string head = co_await test::ReadHead(socket);
  if (!head.starts_with("CONNECT ")) co_return;
  auto [ec, n] = co_await asio::async_write(
      socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), use_nothrow_awaitable);
  if (!ec) co_await test::Echo(socket);
}

awaitable<Result<std::string>> echoOnce(conn::StreamConn& conn) {
  auto [wec, wn] = co_await asio::async_write(conn, asio::buffer("ping", 4), use_nothrow_awaitable);
  if (wec) co_return std::unexpected(Error::FromCode(wec));
  char buf[4];
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(buf), use_nothrow_awaitable);
  if (ec) co_return std::unexpected(Error::FromCode(ec));
  co_return std::string(buf, n);
}

TEST_F(DualStackTest, DirectDialReachesTheSecondAddressPromptly) {
  test::TestUpstream echo(ioc_.get_executor(), [](tcp::socket s, std::size_t) -> awaitable<void> {
    co_await test::Echo(s);
  });
  const int sockets_before = test::OpenSockets();
  auto dial = [](std::string address) -> awaitable<Result<conn::ConnPtr>> {
    co_return co_await DialDirect(Clock::now() + 20s, address);
  };
  const auto start = Clock::now();
  Result<conn::ConnPtr> conn = Run(dial(name_ + ":" + std::to_string(echo.port())));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(conn) << conn.error().text() << " after " << (took / 1ms) << " ms";
  EXPECT_LT(took, kPrompt);
  EXPECT_EQ((*conn)->RemoteAddr(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port()));
  Result<std::string> echoed = Run(echoOnce(**conn));
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, "ping");
  // The connection and the listener's side of it, and nothing else: the attempt at the IPv6
  // address that lost has been closed.
  EXPECT_EQ(test::OpenSockets(), sockets_before + 2);
  (*conn)->Close();
}

TEST_F(DualStackTest, UpstreamDialReachesTheSecondAddressPromptly) {
  test::TestUpstream upstream(ioc_.get_executor(), acceptConnect);
  config::Server server;
  server.Host = name_;
  server.Port = upstream.port();
  server.Scheme = "http";
  {  // the upstream connection alone
    auto dialer = NewDialer(ioc_.get_executor(), &server, 1, false, nullptr);
    dialer->Close();  // no pool: this dial is the only one
    auto dial = [](std::shared_ptr<Dialer> d) -> awaitable<Result<conn::ConnPtr>> {
      co_return co_await d->dialUpstream(Clock::now() + 20s);
    };
    const auto start = Clock::now();
    Result<conn::ConnPtr> conn = Run(dial(dialer));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(conn) << conn.error().text() << " after " << (took / 1ms) << " ms";
    EXPECT_LT(took, kPrompt);
    EXPECT_EQ((*conn)->RemoteAddr().address(), asio::ip::make_address("127.0.0.1"));
    (*conn)->Close();
  }
  {  // a tunnel through the warm pool, which fills itself by the same dial
    auto dialer = NewDialer(ioc_.get_executor(), &server, 1, false, nullptr);
    auto tunnel = [](std::shared_ptr<Dialer> d) -> awaitable<Result<std::string>> {
      Result<conn::ConnPtr> conn = co_await d->Connect(Clock::now() + 20s, "a.test:443");
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await echoOnce(**conn);
    };
    const auto start = Clock::now();
    Result<std::string> echoed = Run(tunnel(dialer));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(echoed) << echoed.error().text() << " after " << (took / 1ms) << " ms";
    EXPECT_EQ(*echoed, "ping");
    EXPECT_LT(took, kPrompt);
    dialer->Close();
  }
}

}  // namespace
}  // namespace larchmoor::outbound
