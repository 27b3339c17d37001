#include <gtest/gtest.h>

#include "fixture.hpp"
#include "inbound/http_proxy.hpp"
#include "inbound/peek_conn.hpp"
#include "testing/scripted_conn.hpp"
#include "testing/test_upstream.hpp"

namespace larchmoor::inbound::test {
namespace {

class LanTest : public InboundTest {};

const std::string kAuthHeader = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";

// The first byte picks the handler: 0x05 SOCKS5 with user/password, anything else HTTP with
// Basic credentials.
TEST_F(LanTest, FirstByteChoosesTheProtocol) {
  struct Case {
    const char* name;
    std::string send;
    std::string reply;
  } const cases[] = {
      {"0x05: SOCKS5", Bytes(0x05, 0x01, 0x00), Bytes(0x05, 0x02)},
      {"0x43: CONNECT", "CONNECT example.test:443 HTTP/1.1\r\n\r\n",
       std::string(kReplyAuthRequired)},
      {"0x47: GET", "GET http://example.test/ HTTP/1.1\r\n\r\n", std::string(kReplyAuthRequired)},
      {"0x50: other methods too", "PUT http://example.test/ HTTP/1.1\r\n\r\n",
       std::string(kReplyAuthRequired)},
      {"0x04: SOCKS4 goes to HTTP, which cannot read it", Bytes(0x04, 0x01, 0x00, 0x50), ""},
      {"0x16: a TLS record goes to HTTP, which cannot read it", Bytes(0x16, 0x03, 0x01, 0x00), ""},
      {"connects and closes at once", "", ""},
  };
  auto server = Started(false, false, true);
  const std::size_t startup = LogLines().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult got = Exchange(Port(*server, 0), c.send, true);
    EXPECT_EQ(got.data, c.reply);
    EXPECT_TRUE(got.ended);
  }
  EXPECT_EQ(LogLines().size(), startup);  // nothing logged for any of them
}

// Greeting, credentials, request and payload in one packet: the peeked buffer gives all of it
// to the handler in order.
TEST_F(LanTest, SocksExchangeInOnePacketLosesNothing) {
  auto echo = EchoUpstream();
  auto server = Started(false, false, true, [](Server& s) { s.LANReachesLoopback = true; });
  Run([&]() -> awaitable<void> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, Bytes(0x05, 0x02, 0x00, 0x02, 0x01, 5) + "alice" + Bytes(6) + "s3cret" +
                         SocksIPv4Request(0x01, asio::ip::address_v4::loopback(), echo.port()) +
                         "payload");
    EXPECT_EQ(co_await ReadN(s, 14),
              Bytes(0x05, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(co_await ReadN(s, 7), "payload");
    co_await Send(s, "again");
    EXPECT_EQ(co_await ReadN(s, 5), "again");
  }());
}

TEST_F(LanTest, HttpConnectWithCredentialsRelaysEarlyBytes) {
  auto echo = EchoUpstream();
  auto server = Started(false, false, true, [](Server& s) { s.LANReachesLoopback = true; });
  Run([&]() -> awaitable<void> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n" +
                         kAuthHeader + "\r\nearly");
    EXPECT_EQ(co_await ReadN(s, kReplyEstablished.size() + 5),
              std::string(kReplyEstablished) + "early");
    co_await Send(s, "more");
    EXPECT_EQ(co_await ReadN(s, 4), "more");
  }());
}

TEST_F(LanTest, FirstByteWaitIsBounded) {
  auto server = Started(false, false, true, [](Server& s) { s.Limits.LANFirstByte = 300ms; });
  const std::size_t startup = LogLines().size();
  ReadResult got = Run([&]() -> awaitable<ReadResult> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_return co_await ReadToEnd(s);  // says nothing
  }());
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.data, "");
  EXPECT_EQ(LogLines().size(), startup);
}

// The limit on the first byte does not carry over to the handler that follows. A second,
// silent client connects only after the first one: the port accepts in order, so its limit
// ends no sooner than the first client's would have.
TEST_F(LanTest, FirstByteLimitEndsWithTheFirstByte) {
  auto server = Started(false, false, true, [](Server& s) { s.Limits.LANFirstByte = kRoomyLimit; });
  ReadResult got = Run([&]() -> awaitable<ReadResult> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, "G");
    tcp::socket silent = co_await Connect(Port(*server, 0));
    ReadResult closed = co_await ReadToEnd(silent);
    EXPECT_TRUE(closed.ended) << "the silent client was never closed";
    co_await Send(s, "ET http://example.test/ HTTP/1.1\r\n\r\n");
    co_return co_await ReadToEnd(s);
  }());
  EXPECT_EQ(got.data, kReplyAuthRequired);
}

TEST_F(LanTest, PeekConnGivesPeekedBytesFirstWhateverTheReadSize) {
  for (std::size_t read_size : {1u, 2u, 3u, 4096u}) {
    SCOPED_TRACE(read_size);
    PeekBuffer r;
    std::memcpy(r.data.get(), "abc", 3);
    r.end = 3;
    auto inner = std::make_unique<larchmoor::test::ScriptedConn>(ioc_.get_executor(), "defg", 2);
    auto record = inner->record();
    auto peeked = newPeekConn(std::move(inner), std::move(r));
    std::string got = Run([&]() -> awaitable<std::string> {
      std::string out;
      std::string buf(read_size, '\0');
      for (int i = 0; i < 100; ++i) {
        auto [ec, n] = co_await peeked->async_read_some(asio::buffer(buf), use_nothrow_awaitable);
        out.append(buf, 0, n);
        if (ec) break;
      }
      co_return out;
    }());
    EXPECT_EQ(got, "abcdefg");
    EXPECT_EQ(peeked->Buffered(), 0u);
    peeked->ShutdownSend();
    EXPECT_FALSE(record->send_shut);  // never half-closed
    peeked->Close();
    EXPECT_TRUE(record->closed);
  }
}

// ---------------------------------------------------------------------------------------
// This machine's loopback: refused to LAN clients, reachable from the loopback ports.

// A stand-in for a service that trusts loopback (the control port): answers any request head
// with a secret and closes.
larchmoor::test::TestUpstream LocalService(asio::any_io_executor executor) {
  return larchmoor::test::TestUpstream(
      std::move(executor), [](tcp::socket s, std::size_t) -> awaitable<void> {
        co_await larchmoor::test::ReadHead(s);
        co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret");
        error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        co_await ExpectEndOfStream(s, "the client's end");
      });
}

std::string port2(unsigned short port) { return Bytes(port >> 8, port & 0xff); }

const std::string kSocksLogin = Bytes(0x05, 0x01, 0x02, 0x01, 5) + "alice" + Bytes(6) + "s3cret";
const std::string kServiceRequest = "GET /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// How a client names the target.
enum class Ask { kSocksIPv4, kSocksIPv6, kSocksName, kConnect, kGet };

// The request of `ask` for host (as the client writes it: a literal or a name, no brackets)
// and port, with the LAN credentials when lan; for the tunnels followed by the service's
// request.
std::string targetRequest(Ask ask, const std::string& host, unsigned short port, bool lan) {
  const std::string hostport =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const std::string credentials = lan ? kAuthHeader : "";
  switch (ask) {
    case Ask::kSocksIPv4: {
      const std::string greeting = lan ? kSocksLogin : Bytes(0x05, 0x01, 0x00);
      return greeting + SocksIPv4Request(0x01, asio::ip::make_address_v4(host), port) +
             kServiceRequest;
    }
    case Ask::kSocksIPv6: {
      const std::string greeting = lan ? kSocksLogin : Bytes(0x05, 0x01, 0x00);
      std::string addr;
      for (auto b : asio::ip::make_address_v6(host).to_bytes()) addr += static_cast<char>(b);
      return greeting + Bytes(0x05, 0x01, 0x00, 0x04) + addr + port2(port) + kServiceRequest;
    }
    case Ask::kSocksName: {
      const std::string greeting = lan ? kSocksLogin : Bytes(0x05, 0x01, 0x00);
      return greeting + Bytes(0x05, 0x01, 0x00, 0x03, host.size()) + host + port2(port) +
             kServiceRequest;
    }
    case Ask::kConnect:
      return "CONNECT " + hostport + " HTTP/1.1\r\n" + credentials + "\r\n" + kServiceRequest;
    case Ask::kGet:
      return "GET http://" + hostport + "/v1/logs HTTP/1.1\r\n" + credentials + "\r\n";
  }
  return "";
}

// A LAN client with the right credentials reaches nothing on this machine's loopback, however
// it names it: literals in every form, IPv4 inside IPv6, 0.0.0.0, and a name that resolves to
// loopback, by SOCKS5, CONNECT or a forwarded request. It gets SOCKS5's "not allowed by
// ruleset" or a 403, the refusal is logged like any failed dial, and the service is never
// connected to. The loopback ports reach the same service as before.
TEST_F(LanTest, LoopbackTargetsAreRefusedToLanClientsOnly) {
  auto service = LocalService(ioc_.get_executor());
  const std::string p = std::to_string(service.port());
  const std::string socks_refused =
      Bytes(0x05, 0x02, 0x01, 0x00) + Bytes(0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0);
  const std::string socks_ok = Bytes(0x05, 0x00) + Bytes(0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0);
  struct Case {
    Ask ask;
    std::string host;
    std::string target;  // as the log names it
    bool local_reach;    // the service listens there: the loopback port gets its answer
  } const cases[] = {
      {Ask::kSocksIPv4, "127.0.0.1", "127.0.0.1:" + p, true},
      {Ask::kSocksIPv4, "127.0.0.2", "127.0.0.2:" + p, false},
      {Ask::kSocksIPv4, "0.0.0.0", "0.0.0.0:" + p, false},
      {Ask::kSocksIPv6, "::1", "[::1]:" + p, false},
      {Ask::kSocksIPv6, "::ffff:127.0.0.1", "127.0.0.1:" + p, true},
      {Ask::kSocksName, "localhost", "localhost:" + p, true},
      {Ask::kSocksName, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:" + p, true},
      {Ask::kConnect, "127.0.0.1", "127.0.0.1:" + p, true},
      {Ask::kConnect, "::1", "[::1]:" + p, false},
      {Ask::kConnect, "localhost", "localhost:" + p, true},
      {Ask::kGet, "127.0.0.1", "127.0.0.1:" + p, true},
      {Ask::kGet, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:" + p, true},
      {Ask::kGet, "localhost", "localhost:" + p, true},
  };
  // SOCKS5, HTTP, LAN: ports 0, 1, 2.
  auto server = Started(true, true, true);
  for (const Case& c : cases) {
    const bool socks = c.ask != Ask::kConnect && c.ask != Ask::kGet;
    for (bool lan : {true, false}) {
      constexpr const char* kAsk[] = {"SOCKS5 IPv4 ", "SOCKS5 IPv6 ", "SOCKS5 name ", "CONNECT ",
                                      "GET "};
      SCOPED_TRACE(std::string(lan ? "LAN port: " : "loopback port: ") +
                   kAsk[static_cast<int>(c.ask)] + c.host);
      const std::size_t before = LogLines().size();
      const std::size_t accepted = service.accepted();
      const unsigned short port = Port(*server, lan ? 2 : socks ? 0 : 1);
      ReadResult got = Exchange(port, targetRequest(c.ask, c.host, service.port(), lan), true);
      EXPECT_TRUE(got.ended) << "the connection was left open";
      if (lan) {
        EXPECT_EQ(got.data, socks ? socks_refused : std::string(kReplyForbidden));
        EXPECT_EQ(service.accepted(), accepted) << "the service was reached";
        const std::string fail = c.ask == Ask::kGet       ? "http proxy fail "
                                 : c.ask == Ask::kConnect ? "http CONNECT fail "
                                                          : "socks dial fail ";
        // The address refused is named; for a name, the last of its addresses.
        std::vector<std::string> lines = LinesSince(before);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "DIRECT " + c.target);
        std::vector<std::string> refused = {c.target};
        if (c.host == "localhost") refused = {"127.0.0.1:" + p, "[::1]:" + p};
        EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [&](const std::string& at) {
          return lines[1] == fail + c.target + ": dial tcp " + at + ": address not allowed";
        })) << lines[1];
      } else if (c.local_reach) {
        const std::string head = socks                    ? socks_ok
                                 : c.ask == Ask::kConnect ? std::string(kReplyEstablished)
                                                          : "";
        EXPECT_TRUE(got.data.starts_with(head + "HTTP/1.1 200 OK\r\n")) << got.data;
        EXPECT_TRUE(got.data.ends_with("\r\n\r\nsecret")) << got.data;
        EXPECT_EQ(service.accepted(), accepted + 1);
        EXPECT_EQ(LinesSince(before), (std::vector<std::string>{"DIRECT " + c.target}));
      }
    }
  }
}

// LANReachesLoopback, the setting of the tests whose LAN clients relay to servers on loopback,
// lifts the refusal and nothing else: the same request reaches the service.
TEST_F(LanTest, LanClientsThatMayReachLoopbackGetTheService) {
  auto service = LocalService(ioc_.get_executor());
  auto server = Started(false, false, true, [](Server& s) { s.LANReachesLoopback = true; });
  ReadResult got =
      Exchange(Port(*server, 0), targetRequest(Ask::kGet, "localhost", service.port(), true), true);
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 200 OK\r\n")) << got.data;
  EXPECT_EQ(service.accepted(), 1u);
}

// ---------------------------------------------------------------------------------------
// The bound on LAN connections that have not authenticated.

// A SOCKS5 greeting that offers user/password, answered: the connection is being served.
awaitable<bool> greeted(tcp::socket& s) {
  co_await Send(s, Bytes(0x05, 0x01, 0x02));
  co_return co_await ReadN(s, 2) == Bytes(0x05, 0x02);
}

// Past the bound a LAN connection is closed at once (long before the first-byte limit), the
// ones within it are served, and a connection gives its place back once its credentials are
// accepted or once it ends, whatever way. Meanwhile the loopback ports serve as usual.
TEST_F(LanTest, ConnectionsPastTheBoundOfUnauthenticatedOnesAreClosedAtOnce) {
  auto echo = EchoUpstream();
  auto server = Started(false, true, true, [](Server& s) {
    s.LANUnauthenticatedMax = 2;
    s.Limits.LANFirstByte = 10min;  // only the bound closes anything within the test
    s.Limits.SOCKSHandshake = 10min;
    s.LANReachesLoopback = true;
  });
  const unsigned short http = Port(*server, 0);
  const unsigned short lan = Port(*server, 1);
  Run([&]() -> awaitable<void> {
    tcp::socket a = co_await Connect(lan);
    EXPECT_TRUE(co_await greeted(a));
    tcp::socket b = co_await Connect(lan);
    EXPECT_TRUE(co_await greeted(b));  // both hold a place now
    tcp::socket c = co_await Connect(lan);
    ReadResult closed = co_await ReadToEnd(c);
    EXPECT_TRUE(closed.ended) << "a third unauthenticated connection was kept";
    EXPECT_EQ(closed.data, "");

    // The loopback HTTP port still relays.
    tcp::socket local = co_await Connect(http);
    co_await Send(local, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await ReadN(local, kReplyEstablished.size()), kReplyEstablished);
    co_await Send(local, "ping");
    EXPECT_EQ(co_await ReadN(local, 4), "ping");

    // a authenticates: its place is free for d, which is then served while b still waits.
    co_await Send(a, Bytes(0x01, 5) + "alice" + Bytes(6) + "s3cret");
    EXPECT_EQ(co_await ReadN(a, 2), Bytes(0x01, 0x00));
    tcp::socket d = co_await Connect(lan);
    EXPECT_TRUE(co_await greeted(d)) << "no place after an authentication";
    tcp::socket e = co_await Connect(lan);
    EXPECT_TRUE((co_await ReadToEnd(e)).ended) << "b and d hold the two places";

    // b gives wrong credentials and is closed: its place is free again.
    co_await Send(b, Bytes(0x01, 5) + "alice" + Bytes(5) + "wrong");
    ReadResult refused = co_await ReadToEnd(b);
    EXPECT_EQ(refused.data, Bytes(0x01, 0x01));
    EXPECT_TRUE(refused.ended);
    tcp::socket f = co_await Connect(lan);
    EXPECT_TRUE(co_await greeted(f)) << "no place after a connection ended";

    // a, authenticated, relays as usual.
    co_await Send(a, SocksIPv4Request(0x01, asio::ip::address_v4::loopback(), echo.port()));
    EXPECT_EQ(co_await ReadN(a, 10), Bytes(0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0));
    co_await Send(a, "pong");
    EXPECT_EQ(co_await ReadN(a, 4), "pong");
  }());
}

// A connection given to Serve as a LAN connection takes a place too: past the bound it is
// closed without a byte read or written.
TEST_F(LanTest, ServePastTheBoundClosesAtOnce) {
  auto server = Server::New(ioc_.get_executor());
  server->LANUser = "alice";
  server->LANPass = "s3cret";
  server->LANUnauthenticatedMax = 0;
  auto client = std::make_unique<larchmoor::test::ScriptedConn>(ioc_.get_executor(),
                                                                Bytes(0x05, 0x01, 0x02), 4096);
  const auto record = client->record();
  Run(Server::Serve(server, std::move(client), Server::Kind::kLAN));
  EXPECT_EQ(record->written, "");
  EXPECT_TRUE(record->closed);
}

}  // namespace
}  // namespace larchmoor::inbound::test
