#include <gtest/gtest.h>

#include "fixture.hpp"
#include "inbound/http_proxy.hpp"
#include "router/engine.hpp"
#include "testing/ports.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::inbound::test {
namespace {

class HttpTest : public InboundTest {};

// An origin server that records each request head and answers with a fixed response.
struct Origin {
  Origin(asio::any_io_executor ex, std::string response)
      : heads(std::make_shared<std::vector<std::string>>()),
        upstream(ex, [heads = heads, response](tcp::socket s, std::size_t) -> awaitable<void> {
          heads->push_back(co_await larchmoor::test::ReadHead(s));
          co_await Send(s, response);
          // Stays open: the proxy closes after one response.
          co_await ReadToEnd(s);
        }) {}
  std::string target(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(upstream.port()) + std::string(path);
  }
  std::shared_ptr<std::vector<std::string>> heads;
  larchmoor::test::TestUpstream upstream;
};

TEST_F(HttpTest, FixedRepliesHaveTheirExactSizes) {
  EXPECT_EQ(kReplyAuthRequired.size(), 114u);
  EXPECT_EQ(kReplyEstablished.size(), 39u);
  EXPECT_EQ(kReplyBadGateway.size(), 47u);
  EXPECT_EQ(kReplyBadRequest.size(), 47u);
}

// What the client reads for each refused request, and the lines logged; nothing is dialled.
TEST_F(HttpTest, RefusalsByteForByte) {
  router::Engine engine;  // names go through the tunnel, which is absent here
  engine.Mode = router::RouteMode::kGlobal;
  struct Case {
    const char* name;
    bool lan;
    std::string request;
    std::string_view reply;
    std::vector<std::string> log;
  } const cases[] = {
      {"origin-form target",
       false,
       "GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n",
       kReplyBadRequest,
       {}},
      {"CONNECT without port dials 443",
       false,
       "CONNECT example.test HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http CONNECT fail example.test:443: no outbound"}},
      {"CONNECT with port",
       false,
       "CONNECT example.test:8443 HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http CONNECT fail example.test:8443: no outbound"}},
      {"CONNECT to a bracketed IPv6 literal",
       false,
       "CONNECT [2001:db8::1] HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http CONNECT fail [2001:db8::1]:443: no outbound"}},
      {"CONNECT to a bare IPv6 literal",
       false,
       "CONNECT 2001:db8::1 HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http CONNECT fail [2001:db8::1]:443: no outbound"}},
      {"CONNECT naming its host only in the Host field",
       false,
       "CONNECT / HTTP/1.1\r\nHost: example.test\r\n\r\n",
       kReplyBadGateway,
       {"http CONNECT fail example.test:443: no outbound"}},
      {"http URL without port dials 80",
       false,
       "GET http://example.test/a?b=1 HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http proxy fail example.test:80: no outbound"}},
      {"https URL without port dials 443",
       false,
       "GET https://example.test/ HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http proxy fail example.test:443: no outbound"}},
      {"lower-case connect is forwarded",
       false,
       "connect http://example.test/ HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http proxy fail example.test:80: no outbound"}},
      {"URL whose host no name can have",
       false,
       "GET http://a{b}.test/ HTTP/1.1\r\n\r\n",
       kReplyBadRequest,
       {}},
      {"URL whose port is not a number",
       false,
       "GET http://example.test:abc/ HTTP/1.1\r\n\r\n",
       kReplyBadRequest,
       {}},
      {"URL naming a bare IPv6 literal dials it in brackets",
       false,
       "GET http://2001:db8::1/ HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http proxy fail [2001:db8::1]:80: no outbound"}},
      {"URL with raw characters in its path and query is dialled",
       false,
       "GET http://example.test/a|b?c={d}^e HTTP/1.1\r\n\r\n",
       kReplyBadGateway,
       {"http proxy fail example.test:80: no outbound"}},
      {"LAN without credentials",
       true,
       "CONNECT example.test:443 HTTP/1.1\r\n\r\n",
       kReplyAuthRequired,
       {}},
      {"LAN wrong password",
       true,
       "GET http://example.test/ HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6UzNjcmV0\r\n\r\n",
       kReplyAuthRequired,
       {}},
      {"LAN scheme word in lower case",
       true,
       "GET http://example.test/ HTTP/1.1\r\nProxy-Authorization: basic YWxpY2U6czNjcmV0\r\n\r\n",
       kReplyAuthRequired,
       {}},
      {"LAN text that is not Base64",
       true,
       "GET http://example.test/ HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0!\r\n\r\n",
       kReplyAuthRequired,
       {}},
      {"LAN good credentials go on",
       true,
       "CONNECT example.test HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
       kReplyBadGateway,
       {"http CONNECT fail example.test:443: no outbound"}},
      {"malformed request: nothing", false, "GET\r\n\r\n", "", {}},
      {"request head over 64 KiB: nothing",
       false,
       "GET http://example.test/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "",
       {}},
  };
  auto server = Started(false, true, true, [&](Server& s) { s.Router = &engine; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = LogLines().size();
    ReadResult got = Exchange(Port(*server, c.lan ? 1 : 0), c.request);
    EXPECT_EQ(got.data, c.reply);
    EXPECT_TRUE(got.ended) << "the connection was left open";
    EXPECT_EQ(LinesSince(before), c.log);
  }
}

TEST_F(HttpTest, ConnectDialFailureAnswers502AfterTheRouteLine) {
  const unsigned short closed = larchmoor::test::FreePort();
  auto server = Started(false, true, false);
  const std::size_t before = LogLines().size();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  ReadResult got = Exchange(Port(*server, 0), "CONNECT " + target + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got.data, kReplyBadGateway);
  EXPECT_EQ(
      LinesSince(before),
      (std::vector<std::string>{"DIRECT " + target, "http CONNECT fail " + target + ": dial tcp " +
                                                        target + ": connect: " + kRefused}));
}

// The start of a TLS handshake sent behind the CONNECT head, before the 200: it reaches the
// target first and in order, and the tunnel outlives the request limit.
TEST_F(HttpTest, ConnectRelaysBytesSentBehindTheHead) {
  auto echo = EchoUpstream();
  auto server = Started(false, true, false, [](Server& s) { s.Limits.HTTPRequest = kRoomyLimit; });
  Run([&]() -> awaitable<void> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    co_await Send(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                         "\r\nProxy-Authorization: Basic eDp5\r\n\r\n\x16\x03\x01hello");
    EXPECT_EQ(co_await ReadN(s, kReplyEstablished.size()), kReplyEstablished);
    // The request's deadline was set at the accept, before this reply could be read.
    const auto replied = Clock::now();
    EXPECT_EQ(co_await ReadN(s, 8), "\x16\x03\x01hello");
    co_await SleepUntil(replied + kRoomyLimit);  // past the request limit: the tunnel has none
    co_await Send(s, "more");
    EXPECT_EQ(co_await ReadN(s, 4), "more");
  }());
}

TEST_F(HttpTest, ForwardsInOriginFormWithoutProxyFields) {
  Origin origin(ioc_.get_executor(),
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: 1\r\n\r\nhello");
  auto server = Started(false, true, false);
  const std::string host = "127.0.0.1:" + std::to_string(origin.upstream.port());
  ReadResult got = Exchange(Port(*server, 0), "GET " + origin.target("/a?b=1") +
                                                  " HTTP/1.1\r\n"
                                                  "Host: wrong.test\r\n"
                                                  "Proxy-Authorization: Basic eDp5\r\n"
                                                  "Accept: */*\r\n"
                                                  "Proxy-Connection: keep-alive\r\n"
                                                  "proxy-authorization: Basic eDp6\r\n"
                                                  "PROXY-CONNECTION: close\r\n"
                                                  "\r\n");
  EXPECT_EQ(got.data, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: 1\r\n\r\nhello");
  EXPECT_TRUE(got.ended);
  ASSERT_EQ(origin.heads->size(), 1u);
  EXPECT_EQ(origin.heads->front(), "GET /a?b=1 HTTP/1.1\r\nHost: " + host +
                                       "\r\nAccept: */*\r\nUser-Agent: larchmoor-core\r\n\r\n");
  EXPECT_EQ(LogLines().back(), "DIRECT " + host);
}

// Browsers send characters in paths and queries that the URI grammar does not allow raw; the
// server gets the client's bytes unchanged, whatever user information came before the host.
TEST_F(HttpTest, ForwardsPathAndQueryAsTheClientWroteThem) {
  Origin origin(ioc_.get_executor(), "HTTP/1.1 204 No Content\r\n\r\n");
  auto server = Started(false, true, false);
  const std::string host = "127.0.0.1:" + std::to_string(origin.upstream.port());
  struct Case {
    std::string target;
    std::string request_line;
  } const cases[] = {
      {origin.target("/a|b^c?q={x}^y|%zz\\`"), "GET /a|b^c?q={x}^y|%zz\\` HTTP/1.1"},
      {origin.target("?q=[1]"), "GET /?q=[1] HTTP/1.1"},
      {origin.target(""), "GET / HTTP/1.1"},
      {"http://user:p@ss@" + host + "/x", "GET /x HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t heads = origin.heads->size();
    ReadResult got = Exchange(Port(*server, 0), "GET " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.data, "HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(origin.heads->size(), heads + 1);
    EXPECT_EQ(origin.heads->back(),
              c.request_line + "\r\nHost: " + host + "\r\nUser-Agent: larchmoor-core\r\n\r\n");
  }
}

TEST_F(HttpTest, KeepsTheClientsUserAgentAndMethod) {
  Origin origin(ioc_.get_executor(), "HTTP/1.0 204 No Content\r\n\r\n");
  auto server = Started(false, true, false);
  ReadResult got = Exchange(
      Port(*server, 0), "connect " + origin.target("") + " HTTP/1.0\r\nUser-Agent: curl/8\r\n\r\n");
  EXPECT_EQ(got.data, "HTTP/1.0 204 No Content\r\n\r\n");
  ASSERT_EQ(origin.heads->size(), 1u);
  EXPECT_TRUE(origin.heads->front().starts_with("connect / HTTP/1.1\r\n")) << origin.heads->front();
  EXPECT_NE(origin.heads->front().find("\r\nUser-Agent: curl/8\r\n"), std::string::npos);
  EXPECT_EQ(origin.heads->front().find("larchmoor-core"), std::string::npos);
}

TEST_F(HttpTest, PipelinedSecondRequestIsNeverAnswered) {
  Origin origin(ioc_.get_executor(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto server = Started(false, true, false);
  const std::string one = "GET " + origin.target("/1") + " HTTP/1.1\r\n\r\n";
  const std::string two = "GET " + origin.target("/2") + " HTTP/1.1\r\n\r\n";
  ReadResult got = Exchange(Port(*server, 0), one + two);
  EXPECT_EQ(got.data, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(origin.upstream.accepted(), 1u);
  ASSERT_EQ(origin.heads->size(), 1u);
  EXPECT_TRUE(origin.heads->front().starts_with("GET /1 HTTP/1.1\r\n"));
}

TEST_F(HttpTest, ResponseToHeadHasNoBody) {
  Origin origin(ioc_.get_executor(), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  auto server = Started(false, true, false);
  ReadResult got = Exchange(Port(*server, 0), "HEAD " + origin.target("/") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got.data, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  EXPECT_TRUE(got.ended);
}

TEST_F(HttpTest, InterimResponsesArePassedOnBeforeTheFinalOne) {
  Origin origin(ioc_.get_executor(),
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  auto server = Started(false, true, false);
  ReadResult got = Exchange(Port(*server, 0), "PUT " + origin.target("/x") +
                                                  " HTTP/1.1\r\nExpect: 100-continue\r\n"
                                                  "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(got.data,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
}

// The request body reaches the server while the client is still sending it, and the response
// body reaches the client while the server is still sending it; a body that ends with the
// connection is marked so.
TEST_F(HttpTest, BodiesStreamBothWays) {
  struct Progress {
    std::string head, body;
    bool first_half = false;  // the server has the first half of the request body
    bool first_part = false;  // the client has the first part of the response body
  };
  auto progress = std::make_shared<Progress>();
  larchmoor::test::TestUpstream origin(
      ioc_.get_executor(), [progress](tcp::socket s, std::size_t) -> awaitable<void> {
        progress->head = co_await larchmoor::test::ReadHead(s);
        // Chunked on the way in: "abc" then "defg", then the last chunk.
        progress->body = co_await ReadN(s, std::string("3\r\nabc\r\n").size());
        progress->first_half = true;
        progress->body += co_await ReadN(s, std::string("4\r\ndefg\r\n0\r\n\r\n").size());
        co_await Send(s, "HTTP/1.1 200 OK\r\n\r\nfirst;");
        const std::function<bool()> first_part = [progress] { return progress->first_part; };
        co_await WaitFor(first_part);
        co_await Send(s, "second");
        s.close();
      });
  auto server = Started(false, true, false);
  ReadResult got = Run([&]() -> awaitable<ReadResult> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, "POST http://127.0.0.1:" + std::to_string(origin.port()) +
                         "/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    const std::function<bool()> first_half = [progress] { return progress->first_half; };
    EXPECT_TRUE(co_await WaitFor(first_half)) << "the first half was held back";
    co_await Send(s, "4\r\ndefg\r\n0\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    std::string first = co_await ReadN(s, head.size() + 6);
    progress->first_part = first == head + "first;";
    EXPECT_EQ(first, head + "first;");
    ReadResult rest = co_await ReadToEnd(s);
    rest.data = first + rest.data;
    co_return rest;
  }());
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.data.ends_with("first;second")) << got.data;
  EXPECT_TRUE(progress->head.starts_with("POST /up HTTP/1.1\r\n")) << progress->head;
  EXPECT_NE(progress->head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(progress->body, "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
}

// An origin server that reads a request head and `body_size` bytes behind it (the whole
// request, so that its body is in before the answer ends the exchange), answers, half-closes,
// and records every byte the connection brought until the proxy closed it.
struct RecordingOrigin {
  RecordingOrigin(asio::any_io_executor ex, std::size_t body_size, std::string response)
      : got(std::make_shared<std::string>()),
        upstream(ex,
                 [got = got, body_size, response](tcp::socket s, std::size_t) -> awaitable<void> {
                   std::string all = co_await larchmoor::test::ReadHead(s);
                   all += co_await ReadN(s, body_size);
                   co_await Send(s, response);
                   error_code ignored;
                   s.shutdown(tcp::socket::shutdown_send,
                              ignored);  // ends a body delimited by the close
                   all += (co_await ReadToEnd(s)).data;
                   *got = std::move(all);
                 }) {}
  std::string target(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(upstream.port()) + std::string(path);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(upstream.port()); }
  std::shared_ptr<std::string> got;
  larchmoor::test::TestUpstream upstream;
};

// What reaches the origin has exactly one framing, and it matches the body bytes; a request
// whose body length two readers could judge differently is closed unanswered and never dialled.
TEST_F(HttpTest, RequestFramingIsOneAndUnambiguous) {
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields, body;
    std::string forwarded_fields, forwarded_body;  // both empty: closed, nothing dialled
  } const cases[] = {
      {"two coding fields, chunked last",
       "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", chunked_hello, "", ""},
      {"chunked not the last coding", "Transfer-Encoding: chunked, identity\r\n", chunked_hello, "",
       ""},
      {"no chunked coding", "Transfer-Encoding: gzip\r\n", "hello", "", ""},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_hello, "", ""},
      {"codings and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_hello,
       "", ""},
      {"a length and codings", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked_hello,
       "", ""},
      {"differing lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", "", ""},
      {"a listed length", "Content-Length: 5, 5\r\n", "hello", "", ""},
      {"a length that is no number", "Content-Length: +5\r\n", "hello", "", ""},
      {"codings folded over two lines", "Transfer-Encoding: gzip,\r\n chunked\r\n", chunked_hello,
       "", ""},
      {"repeats of one length: one field",
       "Content-Length: 5\r\nAccept: */*\r\nContent-Length: 5\r\n", "hello",
       "Content-Length: 5\r\nAccept: */*\r\n", "hello"},
      {"a length", "Content-Length: 5\r\n", "hello", "Content-Length: 5\r\n", "hello"},
      {"chunked behind another coding", "Transfer-Encoding: gzip, chunked\r\n", chunked_hello,
       "Transfer-Encoding: gzip, chunked\r\n", chunked_hello},
      {"chunked with a trailer: the trailer stays behind", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "Transfer-Encoding: chunked\r\n", chunked_hello},
  };
  auto server = Started(false, true, false);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOrigin origin(ioc_.get_executor(), c.forwarded_body.size(), ok);
    const std::size_t before = LogLines().size();
    ReadResult got = Exchange(Port(*server, 0), "POST " + origin.target("/p") + " HTTP/1.1\r\n" +
                                                    c.fields + "\r\n" + c.body);
    EXPECT_TRUE(got.ended);
    if (c.forwarded_fields.empty()) {
      EXPECT_EQ(got.data, "");
      EXPECT_EQ(origin.upstream.accepted(), 0u);
      EXPECT_EQ(LinesSince(before), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(got.data, ok);
    const std::string expected = "POST /p HTTP/1.1\r\nHost: " + origin.host() + "\r\n" +
                                 c.forwarded_fields + "User-Agent: larchmoor-core\r\n\r\n" +
                                 c.forwarded_body;
    // Recorded once the proxy has closed the connection: nothing came behind the body.
    const std::function<bool()> recorded = [&] { return *origin.got != ""; };
    EXPECT_TRUE(Run(WaitFor(recorded)));
    EXPECT_EQ(*origin.got, expected);
  }
}

// A response whose framing is ambiguous runs until the origin closes, and the client is told
// so; otherwise the one framing the client sees matches the body it gets.
TEST_F(HttpTest, ResponseFramingIsOneAndUnambiguous) {
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string response, relayed;
  } const cases[] = {
      {"two coding fields: until the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nX: 1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunked_hello,
       "HTTP/1.1 200 OK\r\nX: 1\r\nConnection: close\r\n\r\n" + chunked_hello},
      {"codings and a length: until the close",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + chunked_hello},
      {"chunked not the last coding: until the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + chunked_hello,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + chunked_hello},
      {"differing lengths: until the close",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"},
      {"a listed length: until the close", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"},
      {"repeats of one length: one field",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"the server's Connection field gives way to close",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody"},
      {"HTTP/1.0 until the close: keep-alive dropped",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nbody", "HTTP/1.0 200 OK\r\n\r\nbody"},
      {"chunked: chunked again, the trailer stays behind",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello},
  };
  auto server = Started(false, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOrigin origin(ioc_.get_executor(), 0, c.response);
    ReadResult got = Exchange(Port(*server, 0), "GET " + origin.target("/") + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.data, c.relayed);
  }
}

// A field past what a head may hold, in a trailer or rebuilt for the close, fails that one
// message: the connection closes and nothing is logged or thrown. A Connection field of 32,001
// tokens is never rebuilt into one longer than the origin sent.
TEST_F(HttpTest, OversizedTrailersAndFieldsEndOnlyTheirMessage) {
  const std::string huge(70000, 'a');
  std::string tokens = "a";
  for (int i = 0; i < 32000; ++i) tokens += ",a";
  struct Case {
    const char* name;
    std::string request_body;  // behind a chunked head; empty: a GET
    std::string response, relayed;
  } const cases[] = {
      {"request trailer past the bound", "3\r\nabc\r\n0\r\nX-T: " + huge + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
      {"response trailer past the bound", "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " + huge +
           "\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"a trailer just under the bound passes",
       "3\r\nabc\r\n0\r\nX-T: " + std::string(60000, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"32,001 connection tokens, made to close", "",
       "HTTP/1.1 200 OK\r\nConnection: " + tokens + "\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody"},
  };
  auto server = Started(false, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request body as it goes on: the trailer stays behind.
    const std::string forwarded_body = c.request_body.empty() ? "" : "3\r\nabc\r\n0\r\n\r\n";
    RecordingOrigin origin(ioc_.get_executor(), forwarded_body.size(), c.response);
    const std::string request = c.request_body.empty()
                                    ? "GET " + origin.target("/") + " HTTP/1.1\r\n\r\n"
                                    : "POST " + origin.target("/") +
                                          " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          c.request_body;
    const std::size_t before = LogLines().size();
    ReadResult got = Exchange(Port(*server, 0), request);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.data, c.relayed);
    EXPECT_EQ(LinesSince(before), std::vector<std::string>{"DIRECT " + origin.host()});
  }
}

// The request head goes to the origin at once, so a client that waits for 100 Continue before
// it sends the body gets it, through real sockets both ways.
TEST_F(HttpTest, ExpectContinueReachesTheClientBeforeTheBody) {
  larchmoor::test::TestUpstream origin(
      ioc_.get_executor(), [](tcp::socket s, std::size_t) -> awaitable<void> {
        const std::string head = co_await larchmoor::test::ReadHead(s);
        if (head.find("Expect: 100-continue\r\n") == std::string::npos) co_return;
        co_await Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
        const std::string body = co_await ReadN(s, 3);
        co_await Send(s, "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\n" + body);
        co_await ReadToEnd(s);
      });
  auto server = Started(false, true, false);
  ReadResult got = Run([&]() -> awaitable<ReadResult> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, "PUT http://127.0.0.1:" + std::to_string(origin.port()) +
                         "/x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(co_await ReadN(s, interim.size()), interim);
    co_await Send(s, "abc");
    co_return co_await ReadToEnd(s);
  }());
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.data, "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabc");
}

// Interim answers are passed on however many there are, as long as all of them fit in the
// bound of one head; past it the response fails and the connection closes.
TEST_F(HttpTest, AnyNumberOfInterimAnswersWithinTheHeadBound) {
  const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::size_t hints;
    bool relayed;
  } const cases[] = {{40, true}, {(64 << 10) / hint.size() + 1, false}};
  auto server = Started(false, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hints);
    std::string hints;
    for (std::size_t i = 0; i < c.hints; ++i) hints += hint;
    RecordingOrigin origin(ioc_.get_executor(), 0, hints + final);
    ReadResult got = Exchange(Port(*server, 0), "GET " + origin.target("/") + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(got.ended);
    if (c.relayed) {
      EXPECT_EQ(got.data, hints + final);
    } else {
      EXPECT_TRUE(hints.starts_with(got.data)) << "only whole interim answers, no final one";
      EXPECT_LT(got.data.size(), hints.size());
    }
  }
}

TEST_F(HttpTest, RequestLimitClosesASlowClientWithoutReply) {
  auto server = Started(false, true, false, [](Server& s) { s.Limits.HTTPRequest = 300ms; });
  ReadResult got = Exchange(Port(*server, 0), "GET http://example.test/ HTTP/1.1\r\nHost: e");
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.data, "");
}

// What an origin that is slow to answer has seen of its one connection.
struct WaitingOrigin {
  bool head = false;      // the request head arrived
  bool go = false;        // the test lets it answer
  bool finished = false;  // its connection is over for it
  bool ended = false;     // ... because the proxy closed it (not the origin's own bound)
};

// Reads the request head, waits for `go` when it has an answer to give, sends it, then reads
// until the proxy closes the connection.
awaitable<void> serveWaiting(std::shared_ptr<WaitingOrigin> st, std::string answer, tcp::socket s) {
  co_await larchmoor::test::ReadHead(s);
  st->head = true;
  if (!answer.empty()) {
    const std::function<bool()> go = [st] { return st->go; };
    co_await WaitFor(go);
    co_await Send(s, answer);
  }
  st->ended = (co_await ReadToEnd(s)).ended;
  st->finished = true;
}

// An origin that accepts and never answers in full: once the limit of the wait for a response
// head has passed, a client that has been sent nothing yet gets the Bad Gateway reply, and the
// proxy closes both connections.
TEST_F(HttpTest, ResponseHeadLimitAnswersBadGatewayAndClosesBoth) {
  struct Case {
    const char* name;
    std::string sent;  // by the origin, which then sends nothing more
    std::string got;   // by the client, up to the end of its connection
  } const cases[] = {
      {"no answer", "", std::string(kReplyBadGateway)},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", std::string(kReplyBadGateway)},
      {"an interim answer only", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  auto server = Started(false, true, false, [](Server& s) { s.Limits.HTTPResponseHead = 200ms; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<WaitingOrigin>();
    st->go = true;
    larchmoor::test::TestUpstream origin(ioc_.get_executor(),
                                         [st, sent = c.sent](tcp::socket s, std::size_t) {
                                           return serveWaiting(st, sent, std::move(s));
                                         });
    ReadResult got =
        Exchange(Port(*server, 0),
                 "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.data, c.got);
    EXPECT_TRUE(got.ended) << "the client's connection was left open";
    const std::function<bool()> finished = [st] { return st->finished; };
    EXPECT_TRUE(Run(WaitFor(finished)));
    EXPECT_TRUE(st->ended) << "the origin's connection was left open";
  }
}

// A client that goes away while its request waits for the origin's answer ends the wait long
// before the product's head limit, and the proxy closes the origin's connection: at once on a
// reset, and on the end of the stream (a close, or a half-close) unless the origin answers
// right away, which a half-closed client still gets. Bytes the client sends meanwhile are not
// an answer to anything and change nothing.
TEST_F(HttpTest, AClientThatLeavesEndsTheWaitForTheResponse) {
  enum class Then { kClose, kReset, kHalfClose, kSendMore };
  struct Case {
    const char* name;
    Then then;
    bool answered;  // the origin answers once the client has done `then`
  } const cases[] = {
      {"closes", Then::kClose, false},
      {"resets", Then::kReset, false},
      {"half-closes", Then::kHalfClose, false},
      {"half-closes, and the answer follows at once", Then::kHalfClose, true},
      {"sends a second request and stays", Then::kSendMore, true},
  };
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto server = Started(false, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<WaitingOrigin>();
    larchmoor::test::TestUpstream origin(
        ioc_.get_executor(), [st, sent = c.answered ? answer : ""](tcp::socket s, std::size_t) {
          return serveWaiting(st, sent, std::move(s));
        });
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port());
    Run([&]() -> awaitable<void> {
      tcp::socket s = co_await Connect(Port(*server, 0));
      co_await Send(s, "GET " + url + "/1 HTTP/1.1\r\n\r\n");
      const std::function<bool()> head = [st] { return st->head; };
      EXPECT_TRUE(co_await WaitFor(head)) << "the request never reached the origin";
      error_code ignored;
      switch (c.then) {
        case Then::kClose:
          s.close(ignored);
          break;
        case Then::kReset:
          s.set_option(asio::socket_base::linger(true, 0), ignored);
          s.close(ignored);
          break;
        case Then::kHalfClose:
          s.shutdown(tcp::socket::shutdown_send, ignored);
          break;
        case Then::kSendMore:
          co_await Send(s, "GET " + url + "/2 HTTP/1.1\r\n\r\n");
          break;
      }
      st->go = true;
      const std::function<bool()> finished = [st] { return st->finished; };
      EXPECT_TRUE(co_await WaitFor(finished));
      EXPECT_TRUE(st->ended) << "the origin's connection was left open";
      if (!s.is_open()) co_return;
      ReadResult got = co_await ReadToEnd(s);
      EXPECT_EQ(got.data, c.answered ? answer : "");
      EXPECT_TRUE(got.ended) << "the client's connection was left open";
    }());
  }
}

// A client that resets while the body of its response is still on the way (the origin has
// sent the head and part of the body, and waits) ends the exchange: the proxy closes the
// origin's connection without the origin having to send more.
TEST_F(HttpTest, AClientThatResetsDuringTheBodyEndsTheExchange) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  auto server = Started(false, true, false);
  auto st = std::make_shared<WaitingOrigin>();
  st->go = true;
  larchmoor::test::TestUpstream origin(ioc_.get_executor(),
                                       [st, sent = head + "ab"](tcp::socket s, std::size_t) {
                                         return serveWaiting(st, sent, std::move(s));
                                       });
  Run([&]() -> awaitable<void> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s,
                  "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
    const std::string got = co_await ReadN(s, head.size() + 2);
    EXPECT_TRUE(got.ends_with("\r\n\r\nab")) << got;
    error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    const std::function<bool()> finished = [st] { return st->finished; };
    EXPECT_TRUE(co_await WaitFor(finished));
    EXPECT_TRUE(st->ended) << "the origin's connection was left open";
  }());
}

}  // namespace
}  // namespace larchmoor::inbound::test
