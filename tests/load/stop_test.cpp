// The built core's ways out: who may end it through the control interface, and how promptly a
// stop signal ends it whatever its clients and its name lookups are doing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "load/harness.hpp"
#include "testing/subprocess.hpp"

namespace larchmoor::load {
namespace {

// One request on a connection of its own, field (if any) added to its head; what came back
// until the server ended the connection, or "" past a bound.
awaitable<std::string> ask(unsigned short port, std::string path, std::string field) {
  Client client(co_await asio::this_coro::executor, 30s);
  if (error_code ec = co_await client.Connect(port)) co_return "";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              (field.empty() ? "" : field + "\r\n") + "Connection: close\r\n\r\n";
  if (error_code ec = co_await client.Write(request)) co_return "";
  std::string reply;
  for (;;) {
    error_code ec = co_await client.ReadSome(reply);
    if (ec == asio::error::timed_out) co_return "";
    if (ec) co_return reply;
  }
}

// A web page can send requests to loopback ports: an <img> sends Sec-Fetch-Site but no Origin,
// a sandboxed frame sends "Origin: null". Neither may end the core, and the core runs on; the
// user's own request (none), the interface's own pages (same-origin) and the front end (no
// such field) are served.
TEST_F(CoreTest, AWebPageCannotQuitTheCore) {
  Core core(dir_);
  const unsigned short control = core.ports().control;
  for (const char* field :
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Site: same-site", "Origin: null"}) {
    SCOPED_TRACE(field);
    const std::string reply = loop_.Run(ask(control, "/v1/quit", field), 60s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
    EXPECT_TRUE(core.StatusAnswers()) << "the core ended";
  }
  for (const char* field : {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: none", ""}) {
    SCOPED_TRACE(field);
    const std::string reply = loop_.Run(ask(control, "/v1/status", field), 60s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  const std::string bye = loop_.Run(ask(control, "/v1/quit", "Sec-Fetch-Site: none"), 60s);
  EXPECT_TRUE(bye.starts_with("HTTP/1.1 204 No Content\r\n")) << bye;
  EXPECT_TRUE(core.EndsCleanly(30s));
}

constexpr const char* kStalledBody =
    "POST /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nabc";

// Sends the head and part of the body it announces, then reads what comes back until the
// core ends the connection, for at most 10 seconds; "timed out" past that.
awaitable<std::string> stallMidBody(Client& client, unsigned short port) {
  if (error_code ec = co_await client.Connect(port)) co_return "connect: " + ec.message();
  if (error_code ec = co_await client.Write(kStalledBody)) co_return "write: " + ec.message();
  std::string reply;
  for (;;) {
    error_code ec = co_await client.ReadSome(reply);
    if (ec == asio::error::timed_out) co_return "timed out: " + reply;
    if (ec) co_return reply;
  }
}

// Leaves a request unfinished (a body or a head) and reads nothing.
awaitable<int> stall(Client& client, unsigned short port, std::string sent) {
  if (error_code ec = co_await client.Connect(port)) co_return 1;
  if (error_code ec = co_await client.Write(sent)) co_return 1;
  co_return 0;
}

// A client that announces a body and sends part of it is answered at once, and neither it
// nor one stalled in the middle of a head holds the stop that SIGTERM starts.
TEST_F(CoreTest, AControlClientStalledMidRequestHoldsNeitherItsAnswerNorTheStop) {
  Core core(dir_);
  const unsigned short control = core.ports().control;
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(loop_.executor(), 10s));
  const std::string reply = loop_.Run(stallMidBody(*clients[0], control), 60s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\"route\":\"blacklist\"}\n")) << reply;

  for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<Client>(loop_.executor(), 60s));
  ASSERT_EQ(loop_.Run(stall(*clients[1], control, kStalledBody), 60s), 0);
  ASSERT_EQ(loop_.Run(stall(*clients[2], control, "GET /v1/status HTTP/1.1\r\nHo"), 60s), 0);
  // Both connections are the core's by now: it answered a request made after them.
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly(10s));
  loop_.Run(Drop(clients), 60s);
}

// A name lookup whose server never answers: the core's own mount namespace holds a
// resolv.conf that names a loopback address where this test receives queries and answers
// none, with the longest timeouts the resolver takes.
TEST_F(CoreTest, AStopSignalDoesNotWaitForANameLookupInFlight) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and port 53 need root";
  asio::ip::udp::socket silent(loop_.executor());
  std::mt19937 random{std::random_device{}()};
  asio::ip::address_v4 address;
  for (int attempt = 0; attempt < 20 && !silent.is_open(); ++attempt) {
    address = asio::ip::make_address_v4((127u << 24) | (53u << 16) | (random() & 0xFFFF));
    error_code ec;
    silent.open(asio::ip::udp::v4(), ec);
    if (!ec) silent.bind({address, 53}, ec);
    if (ec) silent.close(ec);
  }
  ASSERT_TRUE(silent.is_open()) << "no loopback address with a free port 53";
  ::fcntl(silent.native_handle(), F_SETFD, FD_CLOEXEC);  // the core is not to hold it too
  const std::string resolv = dir_.File("resolv.conf");
  ASSERT_TRUE(WriteFile(
      resolv, "nameserver " + address.to_string() + "\noptions timeout:30 attempts:5\n", 0644));

  const test::ProcessResult probe =
      test::RunProcess({LARCHMOOR_UNSHARE, "--mount", "/bin/sh", "-c",
                        "mount --bind \"$0\" /etc/resolv.conf", resolv});
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;

  Core core(dir_, {.route_mode = "bypass_cn", .resolv_conf = resolv});
  // Neither Chinese by name nor decided earlier: route mode bypass_cn looks it up.
  auto client = std::make_unique<Client>(loop_.executor(), 120s);
  auto tunnel = [](Client& c, Ports ports) -> awaitable<int> {
    co_await OpenTunnel(c, Via::kSOCKS, ports, "lookup-in-flight.example", 80);
    co_return 0;
  };
  auto opened = std::make_shared<std::promise<int>>();
  asio::co_spawn(loop_.executor(), tunnel(*client, core.ports()),
                 [opened](std::exception_ptr, int) { opened->set_value(0); });
  auto receive = [](asio::ip::udp::socket& s) -> awaitable<std::size_t> {
    char query[512];
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(query), from, use_nothrow_awaitable);
    co_return ec ? 0 : n;
  };
  ASSERT_GT(loop_.Run(receive(silent), 60s), 0u) << "no query reached the silent server";

  EXPECT_TRUE(core.StopsCleanly(10s));
  // The tunnel request ended with the core.
  EXPECT_EQ(opened->get_future().wait_for(30s), std::future_status::ready);
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::move(client));
  loop_.Run(Drop(clients), 60s);
}

}  // namespace
}  // namespace larchmoor::load
