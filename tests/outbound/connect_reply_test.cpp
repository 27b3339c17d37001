#include <gtest/gtest.h>

#include <string>

#include "outbound/dialer.hpp"
#include "testing/co_test.hpp"
#include "testing/scripted_conn.hpp"

namespace larchmoor::outbound {
namespace {

class ConnectReplyTest : public test::CoTest {};

TEST_F(ConnectReplyTest, SameOutcomeWhateverTheReadSizes) {
  const std::string long_line = "X-Filler: " + std::string(9000, 'a') + "\r\n";
  std::string long_head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 70; ++i) long_head += "X-Filler: " + std::string(1000, 'b') + "\r\n";
  long_head += "\r\n";
  struct Case {
    std::string reply, error, payload;
  } const cases[] = {
      {"HTTP/1.0 200 OK\nVia: 1.1 squid\n\nEARLY", "", "EARLY"},  // bare LF, payload behind
      {"HTTP/1.1 200 Connection established\r\n\r\n", "", ""},
      {"HTTP/1.1 200\r\nA: b\r\nC: d\r\n\r\n\r\nx", "", "\r\nx"},  // only the first blank ends
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nabc",
       "proxy CONNECT: HTTP/1.1 407 Proxy Authentication Required", ""},
      {"  HTTP/1.1 403 Forbidden \t\r\n\r\n", "proxy CONNECT: HTTP/1.1 403 Forbidden", ""},
      {"HTTP/1.1 2000 Odd\r\n\r\n", "", ""},   // " 200" anywhere is enough, as stated
      {"HTTP/1.1 200 OK", "End of file", ""},  // the stream ends inside the status line
      {"HTTP/1.1 200 OK\r\nVia: x\r\n", "End of file", ""},  // and before the blank line
      {"", "End of file", ""},
      {"HTTP/1.1 200 OK\r\n" + long_line + "\r\n",
       "proxy CONNECT: response line longer than 8192 bytes", ""},
      {std::string(9000, 'H'), "proxy CONNECT: response line longer than 8192 bytes", ""},
      {long_head, "proxy CONNECT: response head longer than 65536 bytes", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t split : {1u, 2u, 7u, 4096u}) {  // reads that stop mid-line
      SCOPED_TRACE(c.reply.substr(0, 60) + " in pieces of " + std::to_string(split));
      test::ScriptedConn upstream(ioc_.get_executor(), c.reply, split);
      std::size_t received = 0;
      Result<ConnectReply> reply = Run(readConnectReply(upstream, &received));
      if (!c.error.empty()) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), c.error);
      } else {  // nothing that came with the reply is lost, however the reads fell
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->early + Run(test::ReadAll(upstream)), c.payload);
        EXPECT_EQ(received, c.reply.size() - (c.payload.size() - reply->early.size()));
      }
      EXPECT_FALSE(upstream.record()->closed);  // closing is the caller's
    }
  }
}

// A failure at any point of the exchange is reported as it is: never a tunnel, never a hang.
TEST_F(ConnectReplyTest, ReadFailureAtAnyPointIsReturnedUnchanged) {
  // A head of 31 bytes read 3 at a time: the 11th read brings its last LF and "EA".
  const std::string reply = "HTTP/1.1 200 OK\r\nVia: 1.1 x\r\n\r\nEARLY";
  std::size_t first_success = 0;
  for (std::size_t n = 0; n < 100 && first_success == 0; ++n) {
    SCOPED_TRACE("fail from operation " + std::to_string(n));
    test::ScriptedConn upstream(ioc_.get_executor(), reply, 3);
    upstream.FailFrom(n, asio::error::connection_reset);
    Result<ConnectReply> got = Run(readConnectReply(upstream));
    if (got) {
      first_success = n;
      // Only what the reader already holds comes back; the rest stays in the connection,
      // which fails from here on.
      EXPECT_EQ(got->early, "EA");
    } else {
      EXPECT_EQ(got.error().code(), asio::error::connection_reset);
      EXPECT_EQ(upstream.record()->reads, n + 1);  // no read after the failed one
    }
  }
  EXPECT_EQ(first_success, 11u);
}

TEST(ConnectRequestTest, ExactBytes) {
  struct Case {
    const char* user;
    const char* password;
    const char* target;
    std::string want;
  } const cases[] = {
      {"alice", "secret", "example.test:443",
       "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
       "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"alice", "", "example.test:443",  // user, colon, nothing
       "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
       "Proxy-Authorization: Basic YWxpY2U6\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"", "secret", "[2001:db8::1]:8443",  // no user, no credentials at all
       "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    config::Server server;
    server.Username = c.user;
    server.Password = c.password;
    EXPECT_EQ(connectRequest(c.target, &server), c.want);
  }
  EXPECT_EQ(connectRequest("a:1", nullptr),
            "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(BasicTest, Rfc4648Padding) {
  EXPECT_EQ(basic("", ""), "Og==");
  EXPECT_EQ(basic("a", ""), "YTo=");
  EXPECT_EQ(basic("ab", ""), "YWI6");
  EXPECT_EQ(basic("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic("\xff\xfe", "\xfb"), "//46+w==");  // the '+' and '/' of the standard alphabet
}

}  // namespace
}  // namespace larchmoor::outbound
