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
  auto server = Started(false, false, true);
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
  auto server = Started(false, false, true);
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

}  // namespace
}  // namespace larchmoor::inbound::test
