#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "base/io_threads.hpp"
#include "conn/tcp_conn.hpp"
#include "fixture.hpp"
#include "inbound/http_proxy.hpp"
#include "testing/ports.hpp"

namespace larchmoor::inbound::test {
namespace {

const std::string kUdpNotice =
    "UDP 已开启，但当前 HTTPS CONNECT 协议不支持 UDP 出站，SOCKS UDP ASSOCIATE 将被拒绝";
const std::string kLanNeedsCredentials = "局域网端口必须设置用户名和密码";

// The fixture of every listener case, here and in the POSIX-only descriptor case.
using ServerTest = InboundTest;
using larchmoor::test::Accepts;

const tcp::endpoint kAnyPort(asio::ip::address_v4::loopback(), 0);

// An address for a port that must refuse once the server has closed it: no other process can
// have started to listen there meanwhile, as one could on a port the system handed out.
tcp::endpoint ownAddr() {
  return tcp::endpoint(asio::ip::address_v4::loopback(), larchmoor::test::FreePort());
}

// How the listener set names an address in its lines and errors.
std::string text(const tcp::endpoint& at) { return "127.0.0.1:" + std::to_string(at.port()); }

TEST_F(ServerTest, StartLogsEachPortThenTheUdpNotice) {
  auto server = Started(true, true, true, [](Server& s) { s.UDPEnabled = true; });
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"SOCKS5 127.0.0.1:0", "HTTP 127.0.0.1:0",
                                                  "LAN mixed 127.0.0.1:0", kUdpNotice}));
  const auto addrs = server->Addrs();
  ASSERT_EQ(addrs.size(), 3u);
  for (const auto& a : addrs) {
    EXPECT_EQ(a.address(), asio::ip::address_v4::loopback());
    EXPECT_NE(a.port(), 0);
  }
}

TEST_F(ServerTest, NoAddressesOpensNothing) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp);
    const std::size_t before = LogLines().size();
    auto server = Started(false, false, false, [&](Server& s) { s.UDPEnabled = udp; });
    EXPECT_TRUE(server->Addrs().empty());
    const auto lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
              udp ? std::vector<std::string>{kUdpNotice} : std::vector<std::string>{});
  }
}

// A LAN port without a username or a password is refused before it opens; the ports opened
// before it stay open, and served, until Close.
TEST_F(ServerTest, LanPortNeedsUsernameAndPassword) {
  for (int missing = 0; missing < 2; ++missing) {
    SCOPED_TRACE(missing == 0 ? "no username" : "no password");
    const std::size_t before = LogLines().size();
    const tcp::endpoint socks_addr = ownAddr();
    auto server = Server::New(ioc_.get_executor(),
                              {.SocksAddr = socks_addr, .HTTPAddr = kAnyPort, .LANAddr = kAnyPort});
    servers_.push_back(server);
    server->LANUser = missing == 0 ? "" : "alice";
    server->LANPass = missing == 1 ? "" : "s3cret";
    server->UDPEnabled = true;
    server->Log = lines_.Sink();
    Result<> started = server->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), kLanNeedsCredentials);
    const auto lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
              (std::vector<std::string>{"SOCKS5 " + text(socks_addr), "HTTP 127.0.0.1:0"}));
    ASSERT_EQ(server->Addrs().size(), 2u);
    const unsigned short socks = Port(*server, 0);
    EXPECT_TRUE(Serves(socks));
    server->Close();
    EXPECT_FALSE(Accepts(socks));
  }
}

TEST_F(ServerTest, ListenFailureNamesThePortAndKeepsTheCause) {
  asio::io_context other;
  tcp::acceptor taken(other, kAnyPort);
  const tcp::endpoint busy = taken.local_endpoint();
  // The system's own words for a taken port: they differ between systems.
  const std::string in_use =
      "listen tcp " + text(busy) + ": bind: " + error_code(asio::error::address_in_use).message();
  // An address that no interface of this machine has (TEST-NET-1): the bind fails before
  // anything reaches the network, in the system's own words.
  const tcp::endpoint foreign(asio::ip::make_address_v4("192.0.2.1"), 0);
  error_code foreign_bind;
  tcp::acceptor probe(other, tcp::v4());
  probe.bind(foreign, foreign_bind);
  ASSERT_TRUE(foreign_bind) << "this machine has the address 192.0.2.1";
  probe.close();
  const std::string not_here = "listen tcp 192.0.2.1:0: bind: " + foreign_bind.message();
  struct Case {
    const char* name;
    std::optional<tcp::endpoint> socks, http, lan;
    std::string error;
    std::size_t opened;
  } const cases[] = {
      {"socks port in use", busy, kAnyPort, std::nullopt, "socks listen: " + in_use, 0},
      {"http port in use", kAnyPort, busy, std::nullopt, "http listen: " + in_use, 1},
      {"lan port in use", kAnyPort, kAnyPort, busy, "lan listen: " + in_use, 2},
      {"address of no interface here", std::nullopt, foreign, std::nullopt,
       "http listen: " + not_here, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server::New(ioc_.get_executor(),
                              {.SocksAddr = c.socks, .HTTPAddr = c.http, .LANAddr = c.lan});
    servers_.push_back(server);
    server->LANUser = "alice";
    server->LANPass = "s3cret";
    Result<> started = server->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    ASSERT_NE(started.error().cause(), nullptr);
    EXPECT_EQ(c.error.substr(c.error.find(": ") + 2), started.error().cause()->text());
    if (c.error.ends_with(in_use)) {
      EXPECT_EQ(started.error().code(), asio::error::address_in_use);
    }
    EXPECT_EQ(server->Addrs().size(), c.opened);
    server->Close();
  }
}

TEST_F(ServerTest, CloseBeforeStartAndTwice) {
  auto idle = Server::New(ioc_.get_executor());
  idle->Close();
  idle->Close();
  auto server = Started({.SocksAddr = ownAddr(), .HTTPAddr = ownAddr()});
  const unsigned short socks = Port(*server, 0);
  const unsigned short http = Port(*server, 1);
  server->Close();
  server->Close();
  EXPECT_TRUE(server->Addrs().empty());
  EXPECT_FALSE(Accepts(socks));
  EXPECT_FALSE(Accepts(http));
}

// Each client is served on the I/O thread that ClientExecutor chose for it, from accept to
// close: two clients land on two threads, neither the listeners' one, and their relays go on
// after the listeners' context has stopped for good (a client socket made there would hang).
TEST_F(ServerTest, ClientsStayOnTheThreadsChosenForThem) {
  auto echo = EchoUpstream();
  IoThreads io(2);
  asio::io_context listeners;
  auto guard = asio::make_work_guard(listeners);
  std::thread listener_thread([&listeners] { listeners.run(); });
  const std::thread::id listener_id = listener_thread.get_id();
  std::mutex mu;
  std::vector<std::thread::id> dialled_on;
  auto server = Server::New(listeners.get_executor(), {.SocksAddr = kAnyPort});
  servers_.push_back(server);
  server->ClientExecutor = [&io] { return io.Next(); };
  server->DialOverride = [&, port = echo.port()](std::string,
                                                 std::string) -> awaitable<Result<conn::ConnPtr>> {
    {
      std::lock_guard lock(mu);
      dialled_on.push_back(std::this_thread::get_id());
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await socket.async_connect(to, use_nothrow_awaitable);
    if (ec) co_return std::unexpected(Error::FromCode(ec));
    co_return std::make_unique<conn::TcpConn>(std::move(socket));
  };
  ASSERT_TRUE(server->Start());
  const unsigned short port = Port(*server, 0);
  const std::string request = Bytes(0x05, 0x01, 0x00, 0x03, 9) + "echo.test" + Bytes(0x01, 0xbb);

  auto open = [](unsigned short port,
                 std::string request) -> awaitable<std::optional<tcp::socket>> {
    tcp::socket client = co_await Connect(port);
    const std::string greeting = Bytes(0x05, 0x01, 0x00);
    co_await Send(client, greeting);
    const std::string chosen = co_await ReadN(client, 2);
    EXPECT_EQ(chosen, Bytes(0x05, 0x00));
    co_await Send(client, request);
    const std::string reply = co_await ReadN(client, 10);
    EXPECT_EQ(reply.substr(0, 2), Bytes(0x05, 0x00));
    co_return std::move(client);
  };
  tcp::socket first = *Run(open(port, request));
  tcp::socket second = *Run(open(port, request));
  server->Close();
  guard.reset();
  listeners.stop();
  listener_thread.join();

  auto relay = [](tcp::socket& client, const std::string text) -> awaitable<std::string> {
    co_await Send(client, text);
    co_return co_await ReadN(client, text.size());
  };
  EXPECT_EQ(Run(relay(first, "first")), "first");
  EXPECT_EQ(Run(relay(second, "second")), "second");
  std::lock_guard lock(mu);
  ASSERT_EQ(dialled_on.size(), 2u);
  EXPECT_NE(dialled_on[0], dialled_on[1]);
  const std::set<std::thread::id> outside{listener_id, std::this_thread::get_id()};
  for (std::thread::id id : dialled_on) EXPECT_FALSE(outside.contains(id));
}

// Close stops the ports; the relays already running carry on.
TEST_F(ServerTest, CloseLeavesRunningRelaysAlone) {
  auto echo = EchoUpstream();
  auto server =
      Started({.SocksAddr = ownAddr(), .HTTPAddr = ownAddr(), .LANAddr = ownAddr()}, [](Server& s) {
        s.LANReachesLoopback = true;  // the echo lives on loopback
      });
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  Run([&]() -> awaitable<void> {
    tcp::socket socks = co_await Connect(Port(*server, 0));
    co_await Send(socks, Bytes(0x05, 0x01, 0x00) +
                             SocksIPv4Request(0x01, asio::ip::address_v4::loopback(), echo.port()));
    EXPECT_EQ((co_await ReadN(socks, 12)).size(), 12u);
    tcp::socket http = co_await Connect(Port(*server, 1));
    co_await Send(http, "CONNECT " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ((co_await ReadN(http, 39)).size(), 39u);
    tcp::socket lan = co_await Connect(Port(*server, 2));
    co_await Send(lan, "CONNECT " + target +
                           " HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
    EXPECT_EQ((co_await ReadN(lan, 39)).size(), 39u);
    const auto ports = server->Addrs();

    server->Close();
    for (const auto& a : ports) EXPECT_FALSE(Accepts(a.port()));
    std::array<tcp::socket*, 3> all{&socks, &http, &lan};
    for (tcp::socket* s : all) {
      co_await Send(*s, "still relaying");
      EXPECT_EQ(co_await ReadN(*s, 14), "still relaying");
    }
  }());
}

// What one connection's work throws (a library's length_error, as for an oversized field) ends
// that connection only: it is closed unanswered with one line, and the ports go on serving.
TEST_F(ServerTest, AnExceptionInOneConnectionEndsOnlyThatConnection) {
  auto server = Started(true, true, false, [](Server& s) {
    s.DialOverride = [](std::string, std::string) -> awaitable<Result<conn::ConnPtr>> {
      throw std::length_error("field value too large");
      co_return std::unexpected(Error("unreachable"));
    };
  });
  struct Case {
    const char* name;
    std::size_t port;
    std::string request;
    std::string line;
  } const cases[] = {
      {"HTTP", 1, "CONNECT example.test:443 HTTP/1.1\r\n\r\n",
       "http conn fail: field value too large"},
      {"SOCKS5", 0,
       Bytes(0x05, 0x01, 0x00) + SocksIPv4Request(0x01, asio::ip::address_v4::loopback(), 9),
       "socks conn fail: field value too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = LogLines().size();
    ReadResult got = Exchange(Port(*server, c.port), c.request);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.data, c.port == 0 ? Bytes(0x05, 0x00) : "");
    EXPECT_EQ(LinesSince(before), std::vector<std::string>{c.line});
  }
  // Served on: a request that needs no dial gets its answer.
  EXPECT_EQ(Exchange(Port(*server, 1), "GET /x HTTP/1.1\r\n\r\n").data, kReplyBadRequest);
}

TEST_F(ServerTest, WorksWithoutLogSink) {
  auto echo = EchoUpstream();
  auto server = Started(true, false, false, [](Server& s) {
    s.Log = nullptr;
    s.UDPEnabled = true;
  });
  Run([&]() -> awaitable<void> {
    tcp::socket s = co_await Connect(Port(*server, 0));
    co_await Send(s, Bytes(0x05, 0x01, 0x00) +
                         SocksIPv4Request(0x01, asio::ip::address_v4::loopback(), echo.port()) +
                         "x");
    EXPECT_EQ((co_await ReadN(s, 13)).substr(12), "x");
  }());
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace larchmoor::inbound::test
