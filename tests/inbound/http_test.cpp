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
  engine.Mode = "global";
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
  EXPECT_EQ(LinesSince(before),
            (std::vector<std::string>{"DIRECT " + target,
                                      "http CONNECT fail " + target + ": Connection refused"}));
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

}  // namespace
}  // namespace larchmoor::inbound::test
