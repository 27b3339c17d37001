// The built core under many clients at once: thousands of relays held open together, a
// stretch of connection churn, and a flood of garbage on every port. Each test then checks
// that the control interface still answers and that the core's descriptors come back.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "load/harness.hpp"

namespace larchmoor::load {
namespace {

constexpr std::size_t kRelays = 2000;

// ---------------------------------------------------------------------------------------
// Thousands of relays held open at once.

awaitable<void> openOne(Client& client, Via via, const Ports& ports, unsigned short target,
                        std::string& error) {
  error = co_await OpenTunnel(client, via, ports, "127.0.0.1", target);
}

awaitable<void> echoOne(Client& client, std::size_t i, std::string& error) {
  client.Rearm(60s);
  error = co_await EchoOnce(client, "relay " + std::to_string(i) + " is still open\n");
}

awaitable<int> openAll(std::vector<std::unique_ptr<Client>>& clients,
                       std::vector<std::string>& errors, const std::vector<Via>& vias,
                       const Ports& ports, unsigned short target) {
  auto executor = co_await asio::this_coro::executor;
  for (auto& client : clients) client = std::make_unique<Client>(executor, 120s);
  const std::function<awaitable<void>(std::size_t)> open = [&](std::size_t i) {
    return openOne(*clients[i], vias[i % vias.size()], ports, target, errors[i]);
  };
  // A few hundred handshakes in flight at a time keep the listen queues from overflowing;
  // the relays that are open stay open.
  co_await ForEach(clients.size(), 200, open);
  co_return 0;
}

awaitable<int> echoAll(std::vector<std::unique_ptr<Client>>& clients,
                       std::vector<std::string>& errors) {
  const std::function<awaitable<void>(std::size_t)> echo = [&](std::size_t i) {
    return echoOne(*clients[i], i, errors[i]);
  };
  co_await ForEach(clients.size(), clients.size(), echo);
  co_return 0;
}

struct RelayCase {
  const char* name;
  std::vector<Via> vias;  // taken in turn
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentRelays : public CoreTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(ConcurrentRelays, TwoThousandHeldOpenAtOnceEachEchoesThenAllClose) {
  Core core(dir_);
  const FdCensus before = core.Quiet();

  std::vector<std::unique_ptr<Client>> clients(kRelays);
  std::vector<std::string> errors(kRelays);
  loop_.Run(openAll(clients, errors, GetParam().vias, core.ports(), echo_.port()), 240s);
  ASSERT_TRUE(AllSucceeded(errors, "opening a relay"));

  // Every relay is open at this moment: a client socket and an upstream socket each.
  const FdCensus held = Census(core.pid());
  RecordProperty("descriptors_before", before.text());
  RecordProperty("descriptors_held", held.text());
  EXPECT_GE(held.sockets, before.sockets + static_cast<int>(2 * kRelays)) << held.text();
  EXPECT_TRUE(core.StatusAnswers());

  loop_.Run(echoAll(clients, errors), 180s);
  EXPECT_TRUE(AllSucceeded(errors, "echo through an open relay"));

  loop_.Run(Drop(clients), 60s);
  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
}

INSTANTIATE_TEST_SUITE_P(EachPort, ConcurrentRelays,
                         ::testing::Values(RelayCase{"SOCKS5", {Via::kSOCKS}},
                                           RelayCase{"HTTP", {Via::kHTTP}},
                                           RelayCase{"LanBoth", {Via::kLanSOCKS, Via::kLanHTTP}}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------------------
// Connection churn.

struct Tally {
  std::size_t done = 0;
  std::vector<std::string> failures;
};

awaitable<void> churn(Via via, const Ports& ports, unsigned short target, Clock::time_point until,
                      Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  std::string payload(1000, 'x');
  for (std::size_t round = 0; Clock::now() < until; ++round) {
    Client client(executor, 20s);
    payload.replace(0, 20, std::to_string(round) + std::string(20, ' '), 0, 20);
    std::string error = co_await OpenTunnel(client, via, ports, "127.0.0.1", target);
    if (error.empty()) error = co_await EchoOnce(client, payload);
    if (error.empty()) {
      ++tally.done;
    } else {
      tally.failures.push_back(std::string(Name(via)) + ": " + error);
    }
  }
}

awaitable<int> churnAll(const std::vector<Via>& workers, const Ports& ports, unsigned short target,
                        Clock::time_point until, Tally& tally) {
  const std::function<awaitable<void>(std::size_t)> work = [&](std::size_t i) {
    return churn(workers[i], ports, target, until, tally);
  };
  co_await ForEach(workers.size(), workers.size(), work);
  co_return 0;
}

TEST_F(CoreTest, ConnectionChurnWithoutAFailedRequest) {
  const int seconds = LoadSeconds(5);
  Core core(dir_);
  const FdCensus before = core.Quiet();

  // Several workers per port, each connecting, echoing and closing as fast as it can.
  const std::vector<Via> workers = {Via::kSOCKS,    Via::kSOCKS,  Via::kSOCKS, Via::kSOCKS,
                                    Via::kHTTP,     Via::kHTTP,   Via::kHTTP,  Via::kHTTP,
                                    Via::kLanSOCKS, Via::kLanHTTP};
  Tally tally;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  loop_.Run(churnAll(workers, core.ports(), echo_.port(), until, tally),
            std::chrono::seconds(seconds + 60));

  RecordProperty("churn_seconds", seconds);
  RecordProperty("churn_connections", static_cast<int>(tally.done));
  EXPECT_GT(tally.done, 0u);
  EXPECT_TRUE(AllSucceeded(tally.failures, "a churned connection"));

  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StatusAnswers());
  EXPECT_TRUE(core.StopsCleanly());
}

// ---------------------------------------------------------------------------------------
// Garbage on every port.

enum class Junk {
  // Random bytes whose first byte is neither the SOCKS5 version nor one that can start an
  // HTTP request: every handler refuses at once. At least two of them, as the SOCKS5 handler
  // reads the version and the method count together: one lone byte is a slow client that
  // only the handshake deadline ends.
  kRandom,
  // A valid SOCKS5 greeting, then a request whose command is never CONNECT (on the LAN port:
  // credentials that never match), then noise. Nothing can be dialled.
  kSocksShaped,
  // A request head that never ends, twice as long as any head the core accepts.
  kEndlessHead,
};

std::string junk(Junk kind, std::mt19937_64& rng, unsigned short refused) {
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  switch (kind) {
    case Junk::kRandom: {
      std::string s = bytes(2 + rng() % 8191);
      s[0] = static_cast<char>(0x80 + rng() % 0x80);
      return s;
    }
    case Junk::kSocksShaped: {
      const std::size_t methods = rng() % 256;
      std::string s = {'\x05', static_cast<char>(methods)};
      s += bytes(methods);
      std::string request = bytes(4);
      if (request[1] == '\x01') request[1] = '\x02';
      s += request;
      // More than any address or credentials can take, so the handler never waits for more.
      s += bytes(600 + rng() % 2000);
      return s;
    }
    case Junk::kEndlessHead:
      return "GET http://127.0.0.1:" + std::to_string(refused) +
             "/ HTTP/1.1\r\nX-Flood: " + std::string(128 << 10, 'a');
  }
  return "";
}

struct Flood {
  const char* port_name;
  unsigned short port;
  Junk kind;
  std::size_t connections;
};

// The shorter of the core's handshake deadlines (SOCKS5 15 s, HTTP and the LAN port's first
// byte 20 s; the control port has none). A client whose limit, started before it connects, is
// this long sees any end that a deadline brings only after its own limit has passed.
constexpr auto kShortestDeadline = 15s;

// How one garbage connection ended: "" when the core closed it, for the garbage and not by a
// deadline.
awaitable<void> throwJunk(unsigned short port, std::string bytes, std::string& outcome) {
  Client client(co_await asio::this_coro::executor, kShortestDeadline);
  if (error_code ec = co_await client.Connect(port)) {
    outcome = "connect: " + ec.message();
    co_return;
  }
  error_code ec = co_await client.Write(bytes);
  // A write that fails because the core already closed counts as closed.
  if (!ec || ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
    ec = co_await client.WaitForEnd();
  if (ec == asio::error::timed_out) outcome = "still open when a deadline would have closed it";
}

awaitable<int> floodAll(const std::vector<Flood>& floods, std::uint64_t seed,
                        unsigned short refused, std::vector<std::string>& outcomes) {
  std::vector<std::pair<const Flood*, std::size_t>> jobs;
  for (const Flood& f : floods) {
    for (std::size_t i = 0; i < f.connections; ++i) jobs.emplace_back(&f, i);
  }
  outcomes.assign(jobs.size(), "");
  const std::function<awaitable<void>(std::size_t)> one = [&](std::size_t j) {
    std::mt19937_64 rng(seed + j);
    const Flood& f = *jobs[j].first;
    outcomes[j] = "";
    return throwJunk(f.port, junk(f.kind, rng, refused), outcomes[j]);
  };
  co_await ForEach(jobs.size(), 128, one);
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (!outcomes[j].empty())
      outcomes[j] = std::string(jobs[j].first->port_name) + ": " + outcomes[j];
  }
  co_return 0;
}

TEST_F(CoreTest, GarbageOnEveryPortIsClosedAndTheCoreAnswers) {
  Core core(dir_);
  const FdCensus before = core.Quiet();
  const Ports& p = core.ports();
  const std::uint64_t seed = std::random_device{}();
  RecordProperty("garbage_seed", std::to_string(seed));
  SCOPED_TRACE("garbage seed " + std::to_string(seed));

  const std::vector<Flood> floods = {
      {"SOCKS5", p.socks, Junk::kRandom, 200},
      {"SOCKS5", p.socks, Junk::kSocksShaped, 200},
      {"HTTP", p.http, Junk::kRandom, 200},
      {"HTTP", p.http, Junk::kEndlessHead, 30},
      {"LAN", p.lan, Junk::kRandom, 200},
      {"LAN", p.lan, Junk::kSocksShaped, 200},
      {"LAN", p.lan, Junk::kEndlessHead, 30},
      {"control", p.control, Junk::kRandom, 100},
      {"control", p.control, Junk::kEndlessHead, 10},
  };
  std::vector<std::string> outcomes;
  loop_.Run(floodAll(floods, seed, FreePort(), outcomes), 300s);
  EXPECT_TRUE(AllSucceeded(outcomes, "closing a garbage connection"));

  // Nothing of the garbage was taken for a target.
  const std::string log = core.Log();
  EXPECT_EQ(log.find("DIRECT "), std::string::npos) << log;
  EXPECT_EQ(log.find("PROXY "), std::string::npos) << log;

  EXPECT_TRUE(core.Settles(before));
  EXPECT_TRUE(core.StatusAnswers());
  std::vector<std::string> errors;
  loop_.Run(RelayThroughEach(kEveryVia, core.ports(), "127.0.0.1", echo_.port(), errors), 120s);
  EXPECT_TRUE(AllSucceeded(errors, "a relay after the flood"));
  EXPECT_TRUE(core.StopsCleanly());
}

}  // namespace
}  // namespace larchmoor::load
