// The built core when things go wrong around it: it runs out of descriptors, its upstream
// dies in the middle of a transfer, clients never finish their handshakes or leave a forwarded
// request waiting for an origin that never answers. Each test then checks that the control
// interface still answers and that the core's descriptors come back.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "load/harness.hpp"
#include "outbound/dialer.hpp"
#include "testing/squid.hpp"
#include "testing/test_upstream.hpp"
#include "testing/tls_files.hpp"

namespace larchmoor::load {
namespace {

using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------------------
// Out of descriptors.

// How each client fared: "" with its relay open, else the refusal or "timed out".
awaitable<void> openAndHold(Client& client, Via via, const Ports& ports, unsigned short target,
                            std::string& outcome) {
  outcome = co_await OpenTunnel(client, via, ports, "127.0.0.1", target);
  if (outcome.empty()) outcome = co_await EchoOnce(client, "held");
}

awaitable<int> openHeld(std::vector<std::unique_ptr<Client>>& clients,
                        std::vector<std::string>& outcomes, const Ports& ports,
                        unsigned short target) {
  auto executor = co_await asio::this_coro::executor;
  for (auto& client : clients) client = std::make_unique<Client>(executor, 8s);
  const std::function<awaitable<void>(std::size_t)> open = [&](std::size_t i) {
    return openAndHold(*clients[i], kEveryVia[i % kEveryVia.size()], ports, target, outcomes[i]);
  };
  co_await ForEach(clients.size(), clients.size(), open);
  co_return 0;
}

TEST_F(CoreTest, OutOfDescriptorsThenEveryPortAcceptsAgain) {
  constexpr int kLimit = 96;
  Core core(dir_, {.nofile = kLimit});
  const FdCensus before = core.Quiet();
  ASSERT_LT(before.total(), kLimit - 20)
      << "too few descriptors left for relays: " << before.text();

  // Each relay takes two descriptors in the core: three times the limit in clients is far
  // more than it can serve. They are all held until every one has an answer or gave up.
  const std::size_t clients_count = 3 * kLimit;
  std::vector<std::unique_ptr<Client>> clients(clients_count);
  std::vector<std::string> outcomes(clients_count);
  loop_.Run(openHeld(clients, outcomes, core.ports(), echo_.port()), 60s);

  const FdCensus full = Census(core.pid());
  RecordProperty("descriptors_before", before.text());
  RecordProperty("descriptors_at_the_limit", full.text());
  std::size_t open = 0;
  for (const std::string& o : outcomes) open += o.empty() ? 1 : 0;
  RecordProperty("relays_open_at_the_limit", static_cast<int>(open));
  EXPECT_GT(open, 0u);
  EXPECT_LT(open, clients_count);
  // It ran out: every descriptor it may have is in use, or all but the one a dial could not
  // get.
  EXPECT_GE(full.total(), kLimit - 2) << full.text();

  loop_.Run(Drop(clients), 30s);
  // The clients that waited in the listen queues are accepted and closed once descriptors
  // are free again.
  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StatusAnswers());
  std::vector<std::string> errors;
  loop_.Run(RelayThroughEach(kEveryVia, core.ports(), "127.0.0.1", echo_.port(), errors), 120s);
  EXPECT_TRUE(AllSucceeded(errors, "a relay after running out of descriptors"));
  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StopsCleanly());
}

// ---------------------------------------------------------------------------------------
// The upstream killed in the middle of a transfer.

// An origin that sends without end (16 KiB at a time, for at most two minutes) until the
// connection fails.
awaitable<void> serveStream(tcp::socket socket) {
  const std::string chunk(16 << 10, 's');
  for (const auto until = Clock::now() + 120s; Clock::now() < until;) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_nothrow_awaitable);
    if (ec) break;
  }
}

// Opens a PROXY tunnel to the stream and reads until at least `bytes` have come through.
awaitable<void> startTransfer(Client& client, Via via, const Ports& ports, unsigned short target,
                              std::string& error) {
  error = co_await OpenTunnel(client, via, ports, kProxiedName, target);
  std::string got;
  while (error.empty() && got.size() < (256u << 10)) {
    if (error_code ec = co_await client.ReadSome(got)) error = "transfer: " + ec.message();
  }
}

awaitable<int> startTransfers(std::vector<std::unique_ptr<Client>>& clients,
                              std::vector<std::string>& errors, const Ports& ports,
                              unsigned short target) {
  auto executor = co_await asio::this_coro::executor;
  const std::vector<Via> vias = {Via::kSOCKS, Via::kHTTP};
  clients.resize(vias.size());
  errors.assign(vias.size(), "");
  for (std::size_t i = 0; i < vias.size(); ++i) {
    clients[i] = std::make_unique<Client>(executor, 30s);
    co_await startTransfer(*clients[i], vias[i], ports, target, errors[i]);
  }
  co_return 0;
}

// Reads what is left until the connection ends; "" when it ended within the client's limit.
awaitable<void> seeEnd(Client& client, std::string& outcome) {
  client.Rearm(15s);
  const error_code ec = co_await client.WaitForEnd();
  outcome = ec == asio::error::timed_out ? "still open 15 s after the upstream died" : "";
}

awaitable<int> seeEnds(std::vector<std::unique_ptr<Client>>& clients,
                       std::vector<std::string>& outcomes) {
  outcomes.assign(clients.size(), "");
  const std::function<awaitable<void>(std::size_t)> see = [&](std::size_t i) {
    return seeEnd(*clients[i], outcomes[i]);
  };
  co_await ForEach(clients.size(), clients.size(), see);
  co_return 0;
}

TEST_F(CoreTest, UpstreamKilledMidTransferThenBackOnTheSamePorts) {
  if (!test::Squid::Available()) GTEST_SKIP() << "squid is not installed";
  test::TempDir squid_dir;
  const test::TlsFiles tls = test::MakeTlsFiles(squid_dir.path(), "IP:127.0.0.1,DNS:localhost");
  auto squid = test::Squid::Start(squid_dir.path(), tls.cert, tls.key, kUpstreamUser, kUpstreamPass,
                                  {kProxiedName});
  const unsigned short https_port = squid->https_port();
  const unsigned short http_port = squid->http_port();
  Origin stream(loop_.executor(), serveStream);
  Core core(dir_, {.upstream_port = https_port, .mux_pool = 2});
  const FdCensus before = core.Quiet();  // the warm pool has filled

  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> errors;
  loop_.Run(startTransfers(clients, errors, core.ports(), stream.port()), 60s);
  ASSERT_TRUE(AllSucceeded(errors, "starting a transfer through squid"));
  // The two tunnels took the pool's connections; once it has two again (a client and an
  // upstream socket per tunnel, plus the pool), every connection to squid is in use or idle.
  ASSERT_TRUE(core.HoldsSockets(before.sockets + 4));

  ASSERT_EQ(::kill(squid->pid(), SIGKILL), 0);
  const Clock::time_point killed = Clock::now();
  loop_.Run(seeEnds(clients, errors), 60s);
  RecordProperty(
      "transfers_ended_after_kill_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  EXPECT_TRUE(AllSucceeded(errors, "a transfer whose upstream died"));
  loop_.Run(Drop(clients), 30s);
  // The relays are gone; the pool still holds its two connections, dead now, or fewer: a
  // refill that was still opening one when squid died ends without it.
  EXPECT_TRUE(core.Settles(before, 60s, 2));
  EXPECT_TRUE(core.StatusAnswers());

  squid.reset();  // reaps the killed one
  squid = test::Squid::Start(squid_dir.path(), tls.cert, tls.key, kUpstreamUser, kUpstreamPass,
                             {kProxiedName}, https_port, http_port);
  // More requests than the pool held dead connections: each one taken from the pool fails on
  // its first exchange and is tried once more on a new connection.
  const std::vector<Via> vias = {Via::kSOCKS, Via::kHTTP, Via::kSOCKS, Via::kHTTP};
  loop_.Run(RelayThroughEach(vias, core.ports(), kProxiedName, echo_.port(), errors), 120s);
  EXPECT_TRUE(AllSucceeded(errors, "a request once squid was back"));

  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
  loop_.Halt();  // before the stream origin goes
}

// ---------------------------------------------------------------------------------------
// Clients that never finish their handshakes.

struct Slow {
  const char* name;
  unsigned short Ports::*port;
  std::string first;               // sent right after connecting
  std::vector<std::string> steps;  // then one every `every`, until closed
  Clock::duration every;
  Clock::duration limit;  // the deadline that must close it
  std::size_t copies;
};

// How long past its deadline a slow client waits before it counts as never closed: only a
// guard against a hang, far more than a loaded machine needs to close it.
constexpr auto kPatience = 30s;

std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// How one slow client ended.
struct Ending {
  std::string outcome;          // "" when its deadline closed it
  Clock::time_point connected;  // taken before connecting: no deadline of it starts earlier
  Clock::time_point at;         // when it saw the end
};

awaitable<void> readToEnd(Client& client, const bool& all_sent, error_code& ended,
                          Clock::time_point& at, bool& all_sent_first, bool& done) {
  ended = co_await client.WaitForEnd();
  at = Clock::now();
  all_sent_first = all_sent;
  done = true;
}

awaitable<void> trickle(Client& client, const Slow& slow, const bool& done, bool& all_sent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const std::string& step : slow.steps) {
    timer.expires_after(slow.every);
    co_await timer.async_wait(use_nothrow_awaitable);
    if (done) co_return;
    if (co_await client.Write(step)) co_return;
  }
  all_sent = true;
}

// "" when the core closed the client, no sooner than its deadline counted from before the
// connect, and while a trickling client still had steps to send: a deadline counted from its
// last step would have let it send them all.
awaitable<void> beSlow(const Slow& slow, const Ports& ports, Ending& ending) {
  Client client(co_await asio::this_coro::executor, slow.limit + kPatience);
  ending.connected = Clock::now();
  if (error_code ec = co_await client.Connect(ports.*slow.port)) {
    ending.outcome = std::string(slow.name) + ": connect: " + ec.message();
    co_return;
  }
  if (!slow.first.empty()) co_await client.Write(slow.first);
  error_code ended;
  bool done = false;
  bool all_sent = slow.steps.empty();
  bool all_sent_first = false;
  co_await (readToEnd(client, all_sent, ended, ending.at, all_sent_first, done) &&
            trickle(client, slow, done, all_sent));
  const Clock::duration took = ending.at - ending.connected;
  if (ended == asio::error::timed_out) {
    ending.outcome = "never closed";
  } else if (took < slow.limit) {
    ending.outcome =
        "closed before its deadline, after " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
  } else if (!slow.steps.empty() && all_sent_first) {
    ending.outcome = "closed only after every step was sent";
  }
  if (!ending.outcome.empty()) ending.outcome = std::string(slow.name) + ": " + ending.outcome;
}

awaitable<int> beSlowAll(const std::vector<Slow>& cases, const Ports& ports,
                         std::vector<const Slow*>& jobs, std::vector<Ending>& endings) {
  for (const Slow& s : cases) {
    for (std::size_t i = 0; i < s.copies; ++i) jobs.push_back(&s);
  }
  endings.assign(jobs.size(), Ending{});
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t j) {
    return beSlow(*jobs[j], ports, endings[j]);
  };
  co_await ForEach(jobs.size(), jobs.size(), one);
  co_return 0;
}

TEST_F(CoreTest, HandshakesThatNeverFinishAreClosedByTheirDeadlines) {
  Core core(dir_);
  const FdCensus before = core.Quiet();
  const unsigned short refused = FreePort();
  const std::string connect_line = "CONNECT 127.0.0.1:" + std::to_string(refused) + " HTTP/1.1\r\n";
  // A request to a loopback port that refuses, one byte at a time: complete only long after
  // the deadline.
  std::vector<std::string> socks_bytes;
  for (char c : bytesOf({5, 1, 0, 1, 127, 0, 0, 1, refused >> 8, refused & 0xff}))
    socks_bytes.emplace_back(1, c);
  const std::vector<std::string> header_lines(15, "X-Slow: 1\r\n");
  std::string lan_auth = bytesOf({5, 1, 2, 1, static_cast<int>(std::string_view(kLanUser).size())});
  lan_auth += kLanUser;
  lan_auth += static_cast<char>(std::string_view(kLanPass).size());
  lan_auth += kLanPass;

  const std::vector<Slow> cases = {
      {"SOCKS5 port, silent", &Ports::socks, "", {}, 0s, 15s, 10},
      {"SOCKS5 port, greeting only", &Ports::socks, bytesOf({5, 1, 0}), {}, 0s, 15s, 2},
      {"SOCKS5 port, request a byte every 3 s", &Ports::socks, bytesOf({5, 1, 0}), socks_bytes, 3s,
       15s, 2},
      {"HTTP port, silent", &Ports::http, "", {}, 0s, 20s, 10},
      {"HTTP port, request line only", &Ports::http, connect_line, {}, 0s, 20s, 2},
      {"HTTP port, a header line every 2 s", &Ports::http, connect_line, header_lines, 2s, 20s, 2},
      {"LAN port, silent", &Ports::lan, "", {}, 0s, 20s, 10},
      {"LAN port, SOCKS5 version byte only", &Ports::lan, bytesOf({5}), {}, 0s, 15s, 2},
      {"LAN port, SOCKS5 authenticated, no request", &Ports::lan, lan_auth, {}, 0s, 15s, 2},
      {"LAN port, first letter of CONNECT only", &Ports::lan, "C", {}, 0s, 20s, 2},
  };
  std::vector<const Slow*> jobs;
  std::vector<Ending> endings;
  loop_.Run(beSlowAll(cases, core.ports(), jobs, endings), 120s);
  std::vector<std::string> outcomes;
  for (const Ending& e : endings) outcomes.push_back(e.outcome);
  EXPECT_TRUE(AllSucceeded(outcomes, "closing a slow client by its deadline"));
  // When each kind was closed, for the record.
  for (std::size_t j = 0, c = 0; c < cases.size(); ++c) {
    long long low = -1;
    long long high = -1;
    for (std::size_t i = 0; i < cases[c].copies; ++i, ++j) {
      const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 endings[j].at - endings[j].connected)
                                 .count();
      low = low < 0 ? took : std::min(low, took);
      high = std::max(high, took);
    }
    RecordProperty(std::string("closed_after_ms ") + cases[c].name,
                   std::to_string(low) + ".." + std::to_string(high));
  }

  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
}

// ---------------------------------------------------------------------------------------
// Clients that leave while their forwarded request waits for an origin that never answers.

// Reads the request head, counts it, then holds the connection until the core closes it.
awaitable<void> holdUnanswered(std::shared_ptr<std::size_t> heads, tcp::socket socket) {
  co_await test::ReadHead(socket);
  ++*heads;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (ec) co_return;
  }
}

// A plain GET for the origin through the HTTP port or the LAN port.
awaitable<void> sendUnanswered(Client& client, Via via, const Ports& ports, unsigned short origin,
                               std::string& error) {
  const bool lan = via == Via::kLanHTTP;
  if (error_code ec = co_await client.Connect(lan ? ports.lan : ports.http)) {
    error = "connect: " + ec.message();
    co_return;
  }
  const std::string host = HostFor(via, "127.0.0.1") + ":" + std::to_string(origin);
  std::string request = "GET http://" + host + "/wait HTTP/1.1\r\nHost: " + host + "\r\n";
  if (lan) request += "Proxy-Authorization: Basic " + outbound::basic(kLanUser, kLanPass) + "\r\n";
  request += "\r\n";
  if (error_code ec = co_await client.Write(request)) error = "request: " + ec.message();
}

awaitable<int> sendAllUnanswered(std::vector<std::unique_ptr<Client>>& clients,
                                 std::vector<std::string>& errors, const Ports& ports,
                                 unsigned short origin) {
  auto executor = co_await asio::this_coro::executor;
  for (auto& client : clients) client = std::make_unique<Client>(executor, 60s);
  const std::vector<Via> vias = {Via::kHTTP, Via::kLanHTTP};
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t i) {
    return sendUnanswered(*clients[i], vias[i % vias.size()], ports, origin, errors[i]);
  };
  co_await ForEach(clients.size(), clients.size(), one);
  co_return 0;
}

// Whether the origin has n request heads, waiting at most a minute.
awaitable<bool> headsArrive(std::shared_ptr<std::size_t> heads, std::size_t n) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (const auto until = Clock::now() + 60s; *heads < n && Clock::now() < until;) {
    tick.expires_after(10ms);
    co_await tick.async_wait(use_nothrow_awaitable);
  }
  co_return *heads >= n;
}

awaitable<int> leave(std::vector<std::unique_ptr<Client>>& clients, bool reset) {
  for (auto& client : clients) reset ? client->Reset() : client->Close();
  clients.clear();
  co_return 0;
}

TEST_F(CoreTest, ClientsThatLeaveWhileTheirForwardedRequestWaitsFreeItsDescriptors) {
  Core core(dir_);
  const FdCensus before = core.Quiet();
  struct Case {
    const char* name;
    bool reset;
  } const cases[] = {{"clients that close", false}, {"clients that reset", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto heads = std::make_shared<std::size_t>(0);
    Origin silent(loop_.executor(),
                  [heads](tcp::socket s) { return holdUnanswered(heads, std::move(s)); });
    constexpr std::size_t kClients = 20;
    std::vector<std::unique_ptr<Client>> clients(kClients);
    std::vector<std::string> errors(kClients);
    loop_.Run(sendAllUnanswered(clients, errors, core.ports(), silent.port()), 60s);
    ASSERT_TRUE(AllSucceeded(errors, "sending a request"));
    // Every request waits for its answer, each with a client and an origin connection.
    ASSERT_TRUE(loop_.Run(headsArrive(heads, kClients), 90s));
    EXPECT_TRUE(core.HoldsSockets(before.sockets + 2 * static_cast<int>(kClients)));

    loop_.Run(leave(clients, c.reset), 30s);
    // Long before the limit of the wait for a response head, which is the product's here.
    EXPECT_TRUE(core.Settles(before, 30s));
  }
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
}

}  // namespace
}  // namespace larchmoor::load
