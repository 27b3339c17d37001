#include <gtest/gtest.h>

#include <charconv>
#include <optional>

#include "fixture.hpp"
#include "inbound/http_proxy.hpp"
#include "testing/scripted_conn.hpp"

namespace larchmoor::inbound::test {
namespace {

using larchmoor::test::ScriptedConn;

class ServeTest : public larchmoor::test::CoTest {};

// What the stand-in dial saw and handed out.
struct Dials {
  std::vector<std::string> targets;
  std::shared_ptr<const ScriptedConn::Record> upstream;
};

// A dial that never leaves the process: an error, or a connection that sends `reply` and ends.
awaitable<Result<conn::ConnPtr>> scriptedDial(Dials* dials, bool fails, std::string reply,
                                              std::size_t split, std::string target) {
  dials->targets.push_back(std::move(target));
  if (fails) co_return std::unexpected(Error("no outbound"));
  auto upstream =
      std::make_unique<ScriptedConn>(co_await asio::this_coro::executor, std::move(reply), split);
  dials->upstream = upstream->record();
  co_return conn::ConnPtr(std::move(upstream));
}

const std::string kReply = "HTTP/1.1 204 No Content\r\n\r\n";
const std::string kAuthHeader = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";

std::string nameRequest(const std::string& name, unsigned short port) {
  return Bytes(0x05, 0x01, 0x00, 0x03, name.size()) + name + Bytes(port >> 8, port & 0xff);
}

// Serve gives an accepted connection what its port gives it, whatever carries the bytes, and
// the dial stand-in replaces the route and the dial without a line of its own: the accept path
// and harnesses without a network meet the same handlers.
TEST_F(ServeTest, ServesOneConnectionAsItsPortDoes) {
  const std::string succeeded = Bytes(0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0);
  const std::string failed = Bytes(0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0);
  struct Case {
    const char* name;
    Server::Kind kind;
    std::string send;
    bool dial_fails;
    std::string reply;     // what the client is sent
    std::string target;    // the dial asked for; empty: no dial
    std::string upstream;  // the start of what the dialled connection is sent
    std::vector<std::string> log;
  } const cases[] = {
      {"SOCKS5 relay",
       Server::Kind::kSOCKS,
       Bytes(0x05, 0x01, 0x00) + nameRequest("example.test", 443) + "ping",
       false,
       Bytes(0x05, 0x00) + succeeded + kReply,
       "example.test:443",
       "ping",
       {}},
      {"SOCKS5 dial failure",
       Server::Kind::kSOCKS,
       Bytes(0x05, 0x01, 0x00) + nameRequest("example.test", 443),
       true,
       Bytes(0x05, 0x00) + failed,
       "example.test:443",
       "",
       {"socks dial fail example.test:443: no outbound"}},
      {"HTTP CONNECT tunnel",
       Server::Kind::kHTTP,
       "CONNECT example.test HTTP/1.1\r\n\r\nping",
       false,
       std::string(kReplyEstablished) + kReply,
       "example.test:443",
       "ping",
       {}},
      {"HTTP forwarded request",
       Server::Kind::kHTTP,
       "GET http://example.test/a?b=1 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n",
       false,
       kReply,
       "example.test:80",
       "GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\n",
       {}},
      {"HTTP dial failure",
       Server::Kind::kHTTP,
       "CONNECT example.test:8443 HTTP/1.1\r\n\r\n",
       true,
       std::string(kReplyBadGateway),
       "example.test:8443",
       "",
       {"http CONNECT fail example.test:8443: no outbound"}},
      {"LAN SOCKS5 with credentials",
       Server::Kind::kLAN,
       Bytes(0x05, 0x01, 0x02, 0x01, 5) + "alice" + Bytes(6) + "s3cret" +
           nameRequest("example.test", 80) + "ping",
       false,
       Bytes(0x05, 0x02, 0x01, 0x00) + succeeded + kReply,
       "example.test:80",
       "ping",
       {}},
      {"LAN HTTP with credentials",
       Server::Kind::kLAN,
       "CONNECT example.test:443 HTTP/1.1\r\n" + kAuthHeader + "\r\nping",
       false,
       std::string(kReplyEstablished) + kReply,
       "example.test:443",
       "ping",
       {}},
      {"LAN HTTP without credentials",
       Server::Kind::kLAN,
       "CONNECT example.test:443 HTTP/1.1\r\n\r\n",
       false,
       std::string(kReplyAuthRequired),
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    for (std::size_t split : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(split));
      Lines lines;
      Dials dials;
      auto server = Server::New(ioc_.get_executor());
      server->LANUser = "alice";
      server->LANPass = "s3cret";
      server->Log = lines.Sink();
      server->DialOverride = [&dials, fails = c.dial_fails](std::string, std::string target) {
        return scriptedDial(&dials, fails, kReply, 4096, std::move(target));
      };
      auto client = std::make_unique<ScriptedConn>(ioc_.get_executor(), c.send, split);
      const auto client_record = client->record();
      Run(Server::Serve(server, std::move(client), c.kind));
      EXPECT_EQ(client_record->written, c.reply);
      EXPECT_TRUE(client_record->closed);
      EXPECT_EQ(lines.Get(), c.log);
      if (c.target.empty()) {
        EXPECT_TRUE(dials.targets.empty());
        continue;
      }
      EXPECT_EQ(dials.targets, std::vector<std::string>{c.target});
      if (c.dial_fails) continue;
      ASSERT_TRUE(dials.upstream);
      EXPECT_TRUE(dials.upstream->written.starts_with(c.upstream)) << dials.upstream->written;
      EXPECT_EQ(dials.upstream->written.find("Proxy-"), std::string::npos);
      EXPECT_TRUE(dials.upstream->closed);
    }
  }
}

// The payload of a chunked body without trailers, none when it is not exactly that.
std::optional<std::string> dechunk(std::string_view body) {
  std::string out;
  for (int chunks = 0; chunks < 1000; ++chunks) {
    const std::size_t eol = body.find("\r\n");
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + eol, size, 16);
    if (eol == std::string_view::npos || ec != std::errc{} || end != body.data() + eol)
      return std::nullopt;
    body.remove_prefix(eol + 2);
    if (size == 0) return body == "\r\n" ? std::optional(out) : std::nullopt;
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
  return std::nullopt;
}

// A chunked body whose first chunk is the last one, arriving a few bytes at a time, in either
// direction of a forwarded request: HTTP parsers that expect a longer chunk header at that
// point once stopped the process here.
TEST_F(ServeTest, ChunkedBodiesArrivingInSmallPiecesAreForwarded) {
  const std::string head =
      "POST http://example.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked_ok = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;      // of the request, as the client sends it
    std::string response;  // of the origin server
    std::string payload;   // of the request body
  } const cases[] = {
      {"empty request body", "0\r\n\r\n", kReply, ""},
      {"empty request body with a trailer", "0\r\nX-Sum: 1\r\n\r\n", kReply, ""},
      {"one chunk, then the last", "3\r\nabc\r\n0\r\n\r\n", kReply, "abc"},
      {"empty response body", "0\r\n\r\n", chunked_ok + "0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t split = 1; split <= 6; ++split) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(split));
      Dials dials;
      auto server = Server::New(ioc_.get_executor());
      server->DialOverride = [&dials, &c, split](std::string, std::string target) {
        return scriptedDial(&dials, false, c.response, split, std::move(target));
      };
      auto client = std::make_unique<ScriptedConn>(ioc_.get_executor(), head + c.body, split);
      const auto client_record = client->record();
      Run(Server::Serve(server, std::move(client), Server::Kind::kHTTP));
      ASSERT_TRUE(dials.upstream);
      const std::string_view sent = dials.upstream->written;
      const std::size_t body_at = sent.find("\r\n\r\n");
      ASSERT_NE(body_at, std::string_view::npos) << sent;
      EXPECT_TRUE(sent.starts_with("POST / HTTP/1.1\r\n")) << sent;
      EXPECT_EQ(dechunk(sent.substr(body_at + 4)), c.payload) << sent;
      EXPECT_EQ(client_record->written, c.response);
      EXPECT_TRUE(client_record->closed);
    }
  }
}

}  // namespace
}  // namespace larchmoor::inbound::test
