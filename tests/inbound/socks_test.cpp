/*
 * Plays a SOCKS5 client against a started server and compares the bytes that come back, the log
 * lines and the traffic counts. The reply constants and request builders at the top supply both
 * what is sent and what is expected. Refusals and failed dials go through one exchange that
 * collects the whole answer; relays run as coroutines, because they must go on talking after the
 * success reply. The route under test varies from a direct dial, through proxy mode with no
 * dialer, to a real dialer in front of a local CONNECT upstream.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fixture.hpp"
#include "outbound/dialer.hpp"
#include "router/engine.hpp"
#include "stats/recorder.hpp"
#include "testing/ports.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::inbound::test {
namespace {

// Method choice: the protocol version, then the method the server picked, whatever the client
// offered.
const std::string kNoAuth = Bytes(0x05, 0x00);
const std::string kUserPass = Bytes(0x05, 0x02);
// The password exchange has a version byte of its own, 1 and not 5; the second byte is zero only
// on success.
const std::string kAuthOK = Bytes(0x01, 0x00);
const std::string kAuthFailed = Bytes(0x01, 0x01);
// Version, status, reserved byte, address type IPv4, then four address and two port bytes. They
// are expected to be zero, so the reply is ten bytes whatever the target was.
const std::string kSucceeded = Bytes(0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0);
const std::string kFailure = Bytes(0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0);
const std::string kNotSupported = Bytes(0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0);
// The target follows directly in the log line, so the space at the end is part of the expected
// text.
const std::string kUdpRefused = "拒绝 SOCKS UDP ASSOCIATE（当前协议不支持 UDP） ";

// Each length goes out as one byte, so neither string may exceed 255 bytes. For "alice" and
// "s3cret" the result is 1, 5, alice, 6, s3cret.
std::string auth(std::string_view user, std::string_view pass) {
  return Bytes(0x01, int(user.size())) + std::string(user) + Bytes(int(pass.size())) +
         std::string(pass);
}

// High byte first: 443 becomes 0x01 0xbb.
std::string portBytes(unsigned short port) { return Bytes(port >> 8, port & 0xff); }

// The name travels as text behind a one-byte length; nothing is resolved here, so the server sees
// the caller's exact spelling, case and final dot included.
std::string nameRequest(int cmd, std::string_view name, unsigned short port) {
  return Bytes(0x05, cmd, 0x00, 0x03, int(name.size())) + std::string(name) + portBytes(port);
}

// Sends the 16 raw bytes, so the spelling of `ip` is lost on the way: any compressed form in a log
// line is the server's own.
std::string ipv6Request(int cmd, const char* ip, unsigned short port) {
  std::string out = Bytes(0x05, cmd, 0x00, 0x04);
  for (auto b : asio::ip::make_address_v6(ip).to_bytes()) out += static_cast<char>(b);
  return out + portBytes(port);
}

// Used only with commands that the server refuses, so no case expects a connection to it.
const asio::ip::address_v4 kDoc = asio::ip::make_address_v4("192.0.2.1");

class SocksTest : public InboundTest {};

// Everything a client gets back for the bytes it sends (and then its end of stream), and the
// lines logged for it.
TEST_F(SocksTest, RepliesAndRefusalsByteForByte) {
  struct Case {
    const char* name;
    // Picks the port: the LAN one demands credentials, the other does not.
    bool lan;
    // Every stage in one go, without waiting for the answers between them. A message cut short
    // promises more than it holds: 0x05 0x02 0x00 announces two methods and brings one.
    std::string send;
    // All stages joined: method choice, password result and refusal make 2 + 2 + 10 = 14 bytes.
    // Empty means closed without a byte.
    std::string reply;
    // The exact lines, not a selection: an empty list asserts that the refusal was silent.
    std::vector<std::string> log;
  } const cases[] = {
      {"loopback answers no-auth even when only user/password is offered",
       false,
       Bytes(0x05, 0x01, 0x02) + SocksIPv4Request(0x03, kDoc, 53),
       kNoAuth + kNotSupported,
       {kUdpRefused + "192.0.2.1:53"}},
      {"no methods at all, then BIND: refused silently",
       false,
       Bytes(0x05, 0x00) + SocksIPv4Request(0x02, kDoc, 80),
       kNoAuth + kNotSupported,
       {}},
      {"unknown command",
       false,
       Bytes(0x05, 0x01, 0x00) + SocksIPv4Request(0x7f, kDoc, 80),
       kNoAuth + kNotSupported,
       {}},
      {"request version byte not looked at",
       false,
       Bytes(0x05, 0x01, 0x00, 0x04, 0x03, 0x00, 0x01, 192, 0, 2, 1, 0, 53),
       kNoAuth + kNotSupported,
       {kUdpRefused + "192.0.2.1:53"}},
      {"IPv6 target in compressed form and brackets",
       false,
       Bytes(0x05, 0x01, 0x00) + ipv6Request(0x03, "2001:db8:0:0:0:0:0:1", 53),
       kNoAuth + kNotSupported,
       {kUdpRefused + "[2001:db8::1]:53"}},
      {"IPv4-mapped target as IPv4",
       false,
       Bytes(0x05, 0x01, 0x00) + ipv6Request(0x03, "::ffff:192.0.2.7", 5353),
       kNoAuth + kNotSupported,
       {kUdpRefused + "192.0.2.7:5353"}},
      {"name passed unchanged",
       false,
       Bytes(0x05, 0x01, 0x00) + nameRequest(0x03, "Example.TEST.", 65535),
       kNoAuth + kNotSupported,
       {kUdpRefused + "Example.TEST.:65535"}},
      {"greeting of another version: nothing", false, Bytes(0x04, 0x01, 0x00), "", {}},
      {"greeting cut short: nothing", false, Bytes(0x05, 0x02, 0x00), "", {}},
      {"unknown address type: no reply",
       false,
       Bytes(0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x02, 1, 2, 3, 4, 0, 80),
       kNoAuth,
       {}},
      {"request cut short: no reply",
       false,
       Bytes(0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 1, 2),
       kNoAuth,
       {}},
      {"LAN demands user/password even when only no-auth is offered",
       true,
       Bytes(0x05, 0x01, 0x00) + auth("alice", "s3cret") + SocksIPv4Request(0x03, kDoc, 53),
       kUserPass + kAuthOK + kNotSupported,
       {kUdpRefused + "192.0.2.1:53"}},
      {"LAN wrong password",
       true,
       Bytes(0x05, 0x01, 0x02) + auth("alice", "s3cre7"),
       kUserPass + kAuthFailed,
       {}},
      {"LAN user differing in case",
       true,
       Bytes(0x05, 0x01, 0x02) + auth("Alice", "s3cret"),
       kUserPass + kAuthFailed,
       {}},
      {"LAN password with more bytes",
       true,
       Bytes(0x05, 0x01, 0x02) + auth("alice", "s3cret!"),
       kUserPass + kAuthFailed,
       {}},
      {"LAN empty credentials",
       true,
       Bytes(0x05, 0x01, 0x02) + auth("", ""),
       kUserPass + kAuthFailed,
       {}},
      {"LAN sub-negotiation of another version: nothing more",
       true,
       Bytes(0x05, 0x01, 0x02, 0x05, 0x05) + "alice",
       kUserPass,
       {}},
  };
  // SOCKS and LAN without HTTP, which puts the LAN port at index 1. One server takes all cases in
  // turn, so each also shows that the refusals before it left the ports working.
  auto server = Started(true, false, true);
  const std::size_t startup = LogLines().size();
  std::size_t seen = startup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's end of stream follows its bytes, so a message cut short is settled at once and
    // does not have to wait for the handshake limit.
    ReadResult got = Exchange(Port(*server, c.lan ? 1 : 0), c.send, true);
    EXPECT_EQ(got.data, c.reply);
    EXPECT_TRUE(got.ended) << "the connection was left open";
    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + seen, lines.end()), c.log);
    // Moves past this case's lines, so that the next case is compared with its own only.
    seen = lines.size();
  }
}

// The request and the first payload in one packet: nothing of the payload is lost, and the
// relay goes on after the handshake limit. The payload is longer than what the handler reads
// ahead with the request, so part of it is relayed from what was read and the rest from the
// connection, in order.
TEST_F(SocksTest, ConnectRelaysBytesSentWithTheRequest) {
  auto echo = EchoUpstream();
  auto server =
      Started(true, false, false, [](Server& s) { s.Limits.SOCKSHandshake = kRoomyLimit; });
  std::string early = "EARLY";
  // Running numbers make a lost, repeated or swapped piece visible, which a uniform filler would
  // hide. The text stops after "1420;", at exactly 6000 bytes.
  for (int i = 0; early.size() < 6000; ++i) early += std::to_string(i) + ";";
  Run([&]() -> awaitable<void> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, Bytes(0x05, 0x01, 0x00) +
                         SocksIPv4Request(0x01, asio::ip::address_v4::loopback(), echo.port()) +
                         early);
    // Two bytes of method choice and ten of reply; no echoed byte may come before them.
    EXPECT_EQ(co_await ReadN(s, 12), kNoAuth + kSucceeded);
    // The handshake's deadline was set at the accept, before this reply could be read.
    const auto replied = Clock::now();
    EXPECT_EQ(co_await ReadN(s, early.size()), early);
    co_await SleepUntil(replied + kRoomyLimit);  // past the handshake limit: the relay has none
    co_await Send(s, "later");
    EXPECT_EQ(co_await ReadN(s, 5), "later");
    s.shutdown(tcp::socket::shutdown_send);  // the echo sees the end and ends too
    co_await ExpectEndOfStream(s, "the echo's end");
  }());
  // As the last line, it also shows that the relay had added none of its own by now.
  EXPECT_EQ(LogLines().back(), "DIRECT 127.0.0.1:" + std::to_string(echo.port()));
}

TEST_F(SocksTest, DialFailureAnswersGeneralFailureAfterTheRouteLine) {
  // A port with no listener, so the dial is refused by the system and does not have to time out.
  const unsigned short closed = larchmoor::test::FreePort();
  auto server = Started(true, false, false);
  const std::size_t startup = LogLines().size();
  ReadResult got = Exchange(
      Port(*server, 0),
      Bytes(0x05, 0x01, 0x00) + SocksIPv4Request(0x01, asio::ip::address_v4::loopback(), closed));
  // No success reply comes first: the client is answered only once the outcome of the dial is
  // known.
  EXPECT_EQ(got.data, kNoAuth + kFailure);
  EXPECT_TRUE(got.ended);
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(
      LinesSince(startup),
      (std::vector<std::string>{"DIRECT " + target, "socks dial fail " + target + ": dial tcp " +
                                                        target + ": connect: " + kRefused}));
}

// Unlike a refused direct dial, this leaves no route line: the failure is the only line logged.
TEST_F(SocksTest, ProxyRouteWithoutDialerFailsWithNoOutbound) {
  router::Engine engine;
  engine.Mode = router::RouteMode::kGlobal;
  auto server = Started(true, false, false, [&](Server& s) { s.Router = &engine; });
  const std::size_t startup = LogLines().size();
  ReadResult got =
      Exchange(Port(*server, 0), Bytes(0x05, 0x01, 0x00) + nameRequest(0x01, "example.test", 443));
  EXPECT_EQ(got.data, kNoAuth + kFailure);
  EXPECT_EQ(LinesSince(startup),
            std::vector<std::string>{"socks dial fail example.test:443: no outbound"});
}

// A PROXY route through the real dialer to an upstream that speaks CONNECT on loopback; the
// tunnel's bytes are counted, the relay's are not counted twice.
TEST_F(SocksTest, ProxyRouteTunnelsThroughTheUpstream) {
  // Shared with the upstream's handler, which adds the head of each connection it accepts.
  auto heads = std::make_shared<std::vector<std::string>>();
  larchmoor::test::TestUpstream proxy(
      ioc_.get_executor(), [heads](tcp::socket s, std::size_t) -> awaitable<void> {
        // The head must be read and answered before echoing starts, or the CONNECT text itself
        // would come back as tunnel data.
        heads->push_back(co_await larchmoor::test::ReadHead(s));
        co_await Send(s, "HTTP/1.1 200 Connection established\r\n\r\n");
        co_await larchmoor::test::Echo(s);
      });
  config::Server upstream;
  upstream.Host = "127.0.0.1";
  upstream.Port = proxy.port();
  upstream.Scheme = "http";
  upstream.Username = "u";
  upstream.Password = "p";
  auto recorder = stats::Recorder::New(ioc_.get_executor(), "", false);
  // The recorder goes to the dialer, and the setup below does not pass it to the server, so the
  // counts come from the tunnel.
  auto dialer = outbound::NewDialer(ioc_.get_executor(), &upstream, 1, false, recorder.get());
  router::Engine engine;
  engine.Mode = router::RouteMode::kGlobal;
  auto server = Started(true, false, false, [&](Server& s) {
    s.Router = &engine;
    s.Dialer = dialer.get();
  });
  Run([&]() -> awaitable<void> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, Bytes(0x05, 0x01, 0x00) + nameRequest(0x01, "example.test", 443) + "ping");
    EXPECT_EQ(co_await ReadN(s, 12), kNoAuth + kSucceeded);
    EXPECT_EQ(co_await ReadN(s, 4), "ping");
  }());
  dialer->Close();
  EXPECT_EQ(LogLines().back(), "PROXY example.test:443");
  // Stops the test here if the upstream was never reached, since back() on an empty vector is
  // undefined.
  ASSERT_FALSE(heads->empty());
  // The name arrives unresolved: looking it up is left to the upstream.
  EXPECT_TRUE(heads->back().starts_with("CONNECT example.test:443 HTTP/1.1\r\n")) << heads->back();
  EXPECT_NE(heads->back().find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  const stats::Counts counts = recorder->Snapshot();
  // Only "ping" and its echo count, four bytes each way, without the SOCKS handshake or the
  // CONNECT head. Counting in the relay as well would give 8.
  EXPECT_EQ(counts.BytesUp, 4);
  EXPECT_EQ(counts.BytesDown, 4);
}

// The greeting announces one method and the client then stays silent without ending its stream, so
// only the server's limit can end the exchange.
TEST_F(SocksTest, HandshakeLimitClosesASilentClient) {
  auto server = Started(true, false, false, [](Server& s) { s.Limits.SOCKSHandshake = 300ms; });
  ReadResult got = Exchange(Port(*server, 0), Bytes(0x05, 0x01));  // the method byte never comes
  EXPECT_TRUE(got.ended);
  // No method had been chosen yet, so the close comes without any reply.
  EXPECT_EQ(got.data, "");
}

}  // namespace
}  // namespace larchmoor::inbound::test
