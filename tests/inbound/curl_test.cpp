// curl as the real client of every port, against an origin server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fixture.hpp"
#include "testing/subprocess.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::inbound::test {
namespace {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr std::size_t kBig = 4 << 20;

std::string bigBody() {
  std::string out(kBig, '\0');
  // The letters depend on the position, so a lost block shows up as a shift: 16384 missing bytes
  // move the rest by 16384 % 26 = 4 letters.
  for (std::size_t i = 0; i < kBig; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Answers "/big" with 4 MiB, anything else with its own request line; one request per
// connection.
awaitable<void> serveOrigin(tcp::socket s, std::size_t) {
  const std::string head = co_await larchmoor::test::ReadHead(s);
  const std::string line = head.substr(0, head.find("\r\n"));
  // The spaces on both sides demand the bare path. A request line still carrying the full URL that
  // curl gives an HTTP proxy would not match and would get the short body.
  const std::string body = line.find(" /big ") != std::string::npos ? bigBody() : line;
  co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
  error_code ignored;
  // Ends the sending side first and then reads until curl closes too; closing with input still
  // unread can make TCP reset the connection and lose the tail of the body.
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_await ReadToEnd(s, 5s);
}

// Curl blocks the test thread until the process exits, so ioc_ runs on a second thread; otherwise
// nobody would answer curl.
class CurlTest : public InboundTest {
 protected:
  void SetUp() override {
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    origin_ = std::make_unique<larchmoor::test::TestUpstream>(ioc_.get_executor(), serveOrigin);
    // The origin lives on loopback, which LAN clients may not reach in the product.
    server_ = Started(true, true, true, [](Server& s) { s.LANReachesLoopback = true; });
    io_ = std::thread([this] {
      // Keeps run from returning whenever there is no work pending.
      auto work = asio::make_work_guard(ioc_);
      ioc_.run();
    });
  }
  void TearDown() override {
    // After a skipped SetUp, TearDown still runs, with no thread to join and with server_ and
    // origin_ null.
    if (!io_.joinable()) return;
    // Posted so that closing happens on the thread that runs the handlers. The stop comes last,
    // because it ends run despite the work guard; after the join no handler is left to touch the
    // members.
    asio::post(ioc_, [this] {
      server_->Close();
      origin_.reset();
      ioc_.stop();
    });
    io_.join();
  }

  // curl's output (the body, then a line feed and the status code) and exit status.
  larchmoor::test::ProcessResult Curl(std::vector<std::string> args) {
    // -q must come first, or curl would still read the user's configuration file. The -w text puts
    // the status on a line of its own, so an empty body with status 407 reads "\n407".
    std::vector<std::string> argv{kCurl,       "-q", "-sS", "--max-time",    "20",
                                  "--noproxy", "",   "-w",  "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Longer than curl's own 20 seconds, so a stall normally ends with curl's message and exit
    // status rather than a killed process.
    return larchmoor::test::RunProcess(argv, {.bound = std::chrono::seconds(30)});
  }

  // n follows the order of the listeners: with all three ports open 0 is SOCKS, 1 is HTTP and 2 is
  // the LAN port.
  std::string Proxy(const char* scheme, std::size_t n) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(Port(*server_, n));
  }
  std::string Url(const char* host, const char* path) const {
    return "http://" + std::string(host) + ":" + std::to_string(origin_->port()) + path;
  }

  std::unique_ptr<larchmoor::test::TestUpstream> origin_;
  std::shared_ptr<Server> server_;
  std::thread io_;
};

TEST_F(CurlTest, EveryPortCarriesARequest) {
  const std::string origin = "127.0.0.1:" + std::to_string(origin_->port());
  // With socks5h curl sends the name itself, so the route line shows localhost instead of the
  // address.
  const std::string named = "localhost:" + std::to_string(origin_->port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string route;  // the route line logged for it
  } const cases[] = {
      {"socks5, resolved by curl",
       {"-x", Proxy("socks5", 0), Url("127.0.0.1", "/x")},
       "DIRECT " + origin},
      {"socks5h, the name resolved by the proxy",
       {"-x", Proxy("socks5h", 0), Url("localhost", "/x")},
       "DIRECT " + named},
      {"http proxy, plain request",
       {"-x", Proxy("http", 1), Url("127.0.0.1", "/x")},
       "DIRECT " + origin},
      {"http proxy, CONNECT tunnel",
       {"-p", "-x", Proxy("http", 1), Url("127.0.0.1", "/x")},
       "DIRECT " + origin},
      {"LAN port, plain request",
       {"-x", Proxy("http", 2), "--proxy-user", "alice:s3cret", Url("127.0.0.1", "/x")},
       "DIRECT " + origin},
      {"LAN port, CONNECT tunnel",
       {"-p", "-x", Proxy("http", 2), "--proxy-user", "alice:s3cret", Url("127.0.0.1", "/x")},
       "DIRECT " + origin},
      {"LAN port, socks5h",
       {"-x", Proxy("socks5h", 2), "--proxy-user", "alice:s3cret", Url("localhost", "/x")},
       "DIRECT " + named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    larchmoor::test::ProcessResult r = Curl(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The body is the request line the origin saw, so this also proves that the plain proxy cut
    // the full URL down to /x.
    EXPECT_EQ(r.out, "GET /x HTTP/1.1\n200");
    // The route must be logged by the time curl exits, and nothing may be logged after it.
    EXPECT_EQ(LogLines().back(), c.route);
  }
}

TEST_F(CurlTest, LargeBodiesArriveWhole) {
  const std::string expected = bigBody() + "\n200";
  for (const auto& args :
       {std::vector<std::string>{"-x", Proxy("socks5", 0), Url("127.0.0.1", "/big")},
        std::vector<std::string>{"-x", Proxy("http", 1), Url("127.0.0.1", "/big")},
        std::vector<std::string>{"-p", "-x", Proxy("http", 1), Url("127.0.0.1", "/big")}}) {
    // The proxy URL, which stands just before the target in each row.
    SCOPED_TRACE(args[args.size() - 2]);
    larchmoor::test::ProcessResult r = Curl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), expected.size());
    // Compared as a bool so that a failure does not print both 4 MiB strings.
    EXPECT_TRUE(r.out == expected);
  }
}

TEST_F(CurlTest, LanPortRefusesWrongCredentials) {
  larchmoor::test::ProcessResult http =
      Curl({"-x", Proxy("http", 2), "--proxy-user", "alice:wrong", Url("127.0.0.1", "/x")});
  // To curl a 407 is an ordinary answer and it exits with 0; a refused SOCKS login leaves it
  // without an HTTP answer, hence the nonzero status below.
  EXPECT_EQ(http.status, 0) << http.err;
  EXPECT_EQ(http.out, "\n407");
  larchmoor::test::ProcessResult none = Curl({"-x", Proxy("http", 2), Url("127.0.0.1", "/x")});
  EXPECT_EQ(none.out, "\n407");
  larchmoor::test::ProcessResult socks =
      Curl({"-x", Proxy("socks5", 2), "--proxy-user", "alice:wrong", Url("127.0.0.1", "/x")});
  EXPECT_NE(socks.status, 0);
  EXPECT_EQ(origin_->accepted(), 0u);
}

// As the product's LAN port is: curl with the right credentials reaches nothing on loopback.
TEST_F(CurlTest, LanPortRefusesLoopback) {
  // Only the LAN port is opened, so its index is 0 here, and LANReachesLoopback keeps its default.
  auto strict = Started(false, false, true);
  const std::string lan = "://127.0.0.1:" + std::to_string(Port(*strict, 0));
  larchmoor::test::ProcessResult http =
      Curl({"-x", "http" + lan, "--proxy-user", "alice:s3cret", Url("127.0.0.1", "/x")});
  EXPECT_EQ(http.status, 0) << http.err;
  EXPECT_EQ(http.out, "\n403");
  larchmoor::test::ProcessResult tunnel =
      Curl({"-p", "-x", "http" + lan, "--proxy-user", "alice:s3cret", Url("localhost", "/x")});
  // Unlike the plain 403 above, a refused CONNECT leaves curl without a tunnel, so it fails.
  EXPECT_NE(tunnel.status, 0);
  larchmoor::test::ProcessResult socks =
      Curl({"-x", "socks5h" + lan, "--proxy-user", "alice:s3cret", Url("localhost", "/x")});
  EXPECT_NE(socks.status, 0);
  EXPECT_EQ(origin_->accepted(), 0u);
}

}  // namespace
}  // namespace larchmoor::inbound::test
