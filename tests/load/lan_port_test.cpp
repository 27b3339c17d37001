// The built core's LAN port against the clients it must keep in their place: LAN clients
// with the right credentials reach nothing on this machine's loopback (the control port among
// it), and LAN clients that connect and never authenticate take at most a share of the core's
// descriptors, so that the loopback ports and the control port keep answering. And the core
// raises its own soft descriptor limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "load/harness.hpp"
#include "outbound/dialer.hpp"

namespace larchmoor::load {
namespace {

// Everything the port answers to request, until it closes the connection (at most 10 s).
awaitable<std::string> exchangeWith(unsigned short port, std::string request) {
  Client client(co_await asio::this_coro::executor, 10s);
  if (error_code ec = co_await client.Connect(port)) co_return "connect: " + ec.message();
  if (error_code ec = co_await client.Write(request)) co_return "write: " + ec.message();
  std::string out;
  while (!co_await client.ReadSome(out)) {
  }
  if (client.expired()) out += " (not closed within 10 s)";
  co_return out;
}

std::string octets(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

std::string socksLogin() {
  std::string out = octets({5, 1, 2, 1, static_cast<int>(std::string_view(kLanUser).size())});
  out += kLanUser;
  out += static_cast<char>(std::string_view(kLanPass).size());
  out += kLanPass;
  return out;
}

// ---------------------------------------------------------------------------------------
// This machine's loopback.

// The probe that found it: a LAN client with the right credentials asks for the control port
// (a service that trusts loopback) by a forwarded request, CONNECT and SOCKS5, by address and
// by name. Each is refused and logged, nothing reaches the control port (whose /v1/quit would
// have ended the core), and a program of this machine still reaches it through the loopback
// HTTP port.
TEST_F(CoreTest, LanClientsReachNothingOnThisMachinesLoopback) {
  Core core(dir_);
  const unsigned short control = core.ports().control;
  const std::string c = std::to_string(control);
  const std::string auth =
      "Proxy-Authorization: Basic " + outbound::basic(kLanUser, kLanPass) + "\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  const std::string not_allowed = octets({5, 2, 1, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string port2 = octets({control >> 8, control & 0xff});
  // The error names the address the filter refused last: for a name, either of its own.
  const std::string refused = ": dial tcp 127.0.0.1:" + c + ": address not allowed";
  const std::string refused_v6 = ": dial tcp [::1]:" + c + ": address not allowed";
  struct Case {
    std::string request;
    std::string reply;
    std::vector<std::string> lines;  // the failure line of the log: one of these
  } const cases[] = {
      {"GET http://127.0.0.1:" + c + "/v1/quit HTTP/1.1\r\nHost: 127.0.0.1:" + c + "\r\n" + auth +
           "\r\n",
       forbidden,
       {"http proxy fail 127.0.0.1:" + c + refused}},
      {"GET http://localhost:" + c + "/v1/logs HTTP/1.1\r\nHost: localhost:" + c + "\r\n" + auth +
           "\r\n",
       forbidden,
       {"http proxy fail localhost:" + c + refused, "http proxy fail localhost:" + c + refused_v6}},
      {"CONNECT 127.0.0.1:" + c + " HTTP/1.1\r\n" + auth + "\r\n",
       forbidden,
       {"http CONNECT fail 127.0.0.1:" + c + refused}},
      {"CONNECT [::ffff:127.0.0.1]:" + c + " HTTP/1.1\r\n" + auth + "\r\n",
       forbidden,
       {"http CONNECT fail [::ffff:127.0.0.1]:" + c + ": dial tcp [::ffff:127.0.0.1]:" + c +
        ": address not allowed"}},
      {socksLogin() + octets({5, 1, 0, 1, 127, 0, 0, 1}) + port2,
       not_allowed,
       {"socks dial fail 127.0.0.1:" + c + refused}},
      {socksLogin() + octets({5, 1, 0, 3, 9}) + "localhost" + port2,
       not_allowed,
       {"socks dial fail localhost:" + c + refused, "socks dial fail localhost:" + c + refused_v6}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines.front());
    EXPECT_EQ(loop_.Run(exchangeWith(core.ports().lan, k.request), 30s), k.reply);
    const std::string log = core.Log();
    EXPECT_TRUE(std::any_of(k.lines.begin(), k.lines.end(), [&](const std::string& line) {
      return log.find(line + "\n") != std::string::npos;
    })) << log;
  }
  EXPECT_TRUE(core.StatusAnswers());  // still running: the quit never arrived

  // Through the loopback HTTP port, a local program reaches the control port as before.
  const std::string status = "GET http://127.0.0.1:" + c +
                             "/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + c +
                             "\r\nConnection: close\r\n\r\n";
  const std::string local = loop_.Run(exchangeWith(core.ports().http, status), 30s);
  EXPECT_TRUE(local.starts_with("HTTP/1.1 200 ")) << local;
  EXPECT_NE(local.find("\"ok\":true"), std::string::npos) << local;
  EXPECT_TRUE(core.StopsCleanly());
}

// ---------------------------------------------------------------------------------------
// LAN clients that never authenticate.

awaitable<void> connectOnly(Client& client, unsigned short port, std::string& error) {
  if (error_code ec = co_await client.Connect(port)) error = "connect: " + ec.message();
}

// Connects every client to port and sends nothing; the clients stay open.
awaitable<int> connectIdle(std::vector<std::unique_ptr<Client>>& clients,
                           std::vector<std::string>& errors, unsigned short port) {
  auto executor = co_await asio::this_coro::executor;
  for (auto& client : clients) client = std::make_unique<Client>(executor, 120s);
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t i) {
    return connectOnly(*clients[i], port, errors[i]);
  };
  co_await ForEach(clients.size(), 50, one);
  co_return 0;
}

// Counts the client if its stream ends (the core closed it) before its limit passes.
awaitable<void> countEnd(Client& client, std::size_t& ended) {
  const error_code ec = co_await client.WaitForEnd();
  if (ec != asio::error::timed_out) ++ended;
}

// How many of clients the core closes within `limit` from now.
awaitable<std::size_t> closedWithin(std::vector<std::unique_ptr<Client>>& clients,
                                    Clock::duration limit) {
  std::size_t ended = 0;
  for (auto& client : clients) client->Rearm(limit);
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t i) {
    return countEnd(*clients[i], ended);
  };
  co_await ForEach(clients.size(), clients.size(), one);
  co_return ended;
}

// The report's attack: a core with 256 descriptors and more idle LAN clients than that. Each
// would hold a descriptor until its first-byte limit (20 s), and the loopback ports and the
// control port could accept nothing meanwhile. Now the idle ones hold a quarter of the
// descriptors, those past it are closed as soon as they are accepted, and the loopback ports
// and the control port answer at once.
TEST_F(CoreTest, IdleLanClientsLeaveTheLoopbackPortsServing) {
  constexpr int kLimit = 256;
  constexpr std::size_t kIdle = 300;
  constexpr std::size_t kHeld = kLimit / 4;
  Core core(dir_, {.nofile = kLimit});
  const FdCensus before = core.Quiet();

  std::vector<std::unique_ptr<Client>> idle(kIdle);
  std::vector<std::string> errors(kIdle);
  const auto flooded = Clock::now();
  loop_.Run(connectIdle(idle, errors, core.ports().lan), 60s);
  ASSERT_TRUE(AllSucceeded(errors, "connecting an idle LAN client"));
  // Once every client past the bound has been closed, the core has taken all of them in.
  EXPECT_EQ(loop_.Run(closedWithin(idle, 6s), 30s), kIdle - kHeld);
  const FdCensus during = Census(core.pid());
  RecordProperty("descriptors_with_idle_lan_clients", during.text());
  EXPECT_LE(during.sockets, before.sockets + static_cast<int>(kHeld)) << during.text();

  std::vector<std::string> relays;
  loop_.Run(
      RelayThroughEach({Via::kSOCKS, Via::kHTTP}, core.ports(), "127.0.0.1", echo_.port(), relays),
      60s);
  EXPECT_TRUE(AllSucceeded(relays, "a relay through a loopback port beside idle LAN clients"));
  const std::string status = HttpGet(core.ports().control, "/v1/status", 15s);
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
  // All of that before the first idle clients' limit of 20 s could have made room.
  EXPECT_LT(Clock::now() - flooded, 18s);

  loop_.Run(Drop(idle), 30s);
  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StopsCleanly());
}

// ---------------------------------------------------------------------------------------
// The descriptor limit.

// The soft and hard "Max open files" of /proc/PID/limits, as "soft hard".
std::string openFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// Started with a soft limit far below its hard one (as the usual 1,024 is), the core runs
// with the hard one.
TEST_F(CoreTest, TheCoreRaisesItsSoftDescriptorLimitToTheHardOne) {
  Core core(dir_, {.nofile = 2048, .nofile_soft = 256});
  EXPECT_EQ(openFilesLimit(core.pid()), "2048 2048");
  EXPECT_TRUE(core.StopsCleanly());
}

}  // namespace
}  // namespace larchmoor::load
