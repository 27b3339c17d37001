/*
 * Drives connections through the StreamConn interface: Beast parses a request and writes it back,
 * and bare reads and writes check completion order, short transfers and injected errors. The
 * connections and the test coroutines share the fixture's ioc_, so a handler runs only while a
 * test runs that context. What a scripted connection was sent is compared once Run has returned.
 */
#include "conn/stream_conn.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "conn/tcp_conn.hpp"
#include "testing/co_test.hpp"
#include "testing/scripted_conn.hpp"
#include "testing/tcp_pair.hpp"

namespace larchmoor::conn {
namespace {

namespace http = boost::beast::http;

class StreamConnTest : public test::CoTest {};

// The interface is enough for Beast's parser, whatever sizes the reads come in.
TEST_F(StreamConnTest, BeastReadsARequestInPieces) {
  const std::string request =
      "GET http://example.test/a HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3\r\n\r\nabc";
  // The request is 80 bytes: pieces of 1 or 5 cut through tokens and line ends, while 4096 lets
  // one read take it whole.
  for (std::size_t split : {1u, 5u, 4096u}) {
    SCOPED_TRACE("pieces of " + std::to_string(split));
    test::ScriptedConn conn(ioc_.get_executor(), request, split);
    auto task = [](StreamConn& conn) -> awaitable<void> {
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(conn, buffer, req, use_nothrow_awaitable);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(req.target(), "http://example.test/a");
      EXPECT_EQ(req.body(), "abc");
      co_await http::async_write(conn, req, asio::use_awaitable);
    };
    Run(task(conn));
    EXPECT_EQ(conn.record()->written, request);
  }
}

// Completion later, never inside the initiating call, even when nothing needs to wait.
TEST_F(StreamConnTest, CompletesOutsideTheInitiatingCall) {
  auto tcp_task = []() -> awaitable<std::unique_ptr<StreamConn>> {
    auto [client, server] = co_await test::TcpPair();
    auto conn = std::make_unique<TcpConn>(std::move(client));
    // A deadline already past settles the read's outcome beforehand, which tempts an
    // implementation to call the handler at once.
    conn->SetDeadline(Clock::now() - std::chrono::seconds(1));
    co_return conn;
  };
  std::unique_ptr<StreamConn> conns[] = {
      std::make_unique<test::ScriptedConn>(ioc_.get_executor(), "abc"),
      Run(tcp_task()),
  };
  for (auto& conn : conns) {
    bool done = false;
    char buf[4];
    conn->async_read_some(asio::buffer(buf), [&](error_code, std::size_t) { done = true; });
    EXPECT_FALSE(done);
    // Earlier runs leave the context stopped when their work runs out; without restart, run_for
    // would return without running the handler.
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(30));  // returns once the operation has completed
    EXPECT_TRUE(done);
  }
}

TEST_F(StreamConnTest, ScriptedConnFailsFromTheNthOperation) {
  test::ScriptedConn conn(ioc_.get_executor(), "abcdef", 2);
  // Operations count from zero, reads and writes together: the read (0) and the write (1) pass,
  // the next read (2) fails although "cdef" is still unread.
  conn.FailFrom(2, asio::error::connection_reset);
  auto task = [](StreamConn& conn) -> awaitable<void> {
    char buf[8];
    auto [ec1, n1] = co_await conn.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    auto [ec2, n2] = co_await conn.async_write_some(asio::buffer("xyz", 3), use_nothrow_awaitable);
    auto [ec3, n3] = co_await conn.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, 2u);
    EXPECT_FALSE(ec2);
    // The limit of 2 bytes holds for writes too, so "xyz" goes out as "xy".
    EXPECT_EQ(n2, 2u);
    EXPECT_EQ(ec3, asio::error::connection_reset);
    EXPECT_EQ(n3, 0u);
  };
  Run(task(conn));
  EXPECT_EQ(conn.record()->written, "xy");
}

}  // namespace
}  // namespace larchmoor::conn
