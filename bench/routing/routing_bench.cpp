// What a routing decision costs, with the published rule list (about 4,400 rules):
//
//   Parse: compiling the decoded list, once per start (Decode shown beside it).
//   DecideBlacklist/fast vs DecideBlacklist/scan: Engine::Decide's synchronous path in mode
//   "blacklist" over a mix of 4,096 hosts of which nine in ten match no rule (the common case),
//   through the combined matchers and through the rule-by-rule scan. The hosts come round
//   again, as a browser's do.
//   DecideBlacklistUnseen: every decision for a host never seen before, so that the matchers
//   must extend their automata (the cost of a first visit).
//   DecideBlacklistAwaited: the same as fast, through the awaitable Decide that route-and-dial
//   calls, on an io_context of its own.
//   Contains vs ContainsRowScan: the China table's binary search against trying its 7,456
//   networks in order, for random IPv4 addresses.
//
// The ratio of the two DecideBlacklist medians is printed at the end of the run.
//
//   cmake --preset release -B build/routing-rel
//   cmake --build build/routing-rel --target routing_bench
//   build/routing-rel/bench/routing/routing_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true  (one command line)
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "cnip/cnip.hpp"
#include "cnip/table.hpp"
#include "common/medians.hpp"
#include "gfwlist/gfwlist.hpp"
#include "router/engine.hpp"

namespace larchmoor {
namespace {

using asio::ip::address;
using asio::ip::address_v4;

constexpr std::size_t kHosts = 4096;  // a power of two: the mix is walked with a mask

const std::string& decodedList() {
  static const std::string text = [] {
    Result<std::string> raw = ReadFile(LARCHMOOR_GFWLIST_FILE);
    if (!raw) throw std::runtime_error(raw.error().text());
    return gfwlist::Decode(*raw);
  }();
  return text;
}

const gfwlist::List& list(bool indexed) {
  static const gfwlist::List fast = gfwlist::Parse(decodedList());
  static const gfwlist::List scan = gfwlist::Parse(decodedList(), {.enabled = false});
  return indexed ? fast : scan;
}

// Names of the kind a browser meets outside the list: sites, their static and API hosts, CDN
// nodes, in a spread of top-level domains.
std::string madeUpHost(std::mt19937& rng) {
  static constexpr std::array<std::string_view, 12> kLabels = {
      "www", "static", "api", "img", "cdn", "m", "assets", "login", "edge", "media", "s", "app"};
  static constexpr std::array<std::string_view, 16> kWords = {
      "shop",  "news", "cloud", "data",   "travel", "music", "games",  "photo",
      "books", "mail", "maps",  "health", "bank",   "sport", "school", "video"};
  static constexpr std::array<std::string_view, 10> kTlds = {"com", "net", "org", "cn", "io",
                                                             "de",  "jp",  "ru",  "fr", "co.uk"};
  std::string h(kLabels[rng() % kLabels.size()]);
  if (rng() % 3 == 0) h += std::to_string(rng() % 100);
  h += '.';
  h += kWords[rng() % kWords.size()];
  h += kWords[rng() % kWords.size()];
  if (rng() % 2 == 0) h += std::to_string(rng() % 1000);
  h += '.';
  h += kTlds[rng() % kTlds.size()];
  return h;
}

// Domains the list's blocking rules name ("||domain" with nothing else), for the one host in
// ten that the list routes through the tunnel.
std::vector<std::string> listedDomains() {
  std::vector<std::string> out;
  std::string_view text = decodedList();
  while (!text.empty()) {
    std::string_view line = TrimSpace(TakeLine(text));
    if (!line.starts_with("||")) continue;
    line.remove_prefix(2);
    if (line.find_first_of("*^|/:") == std::string_view::npos) out.emplace_back(line);
  }
  return out;
}

// Nine in ten match no rule, one in ten a blocking rule; checked, not assumed.
const std::vector<std::string>& hostMix() {
  static const std::vector<std::string> hosts = [] {
    std::mt19937 rng(20260806);
    const std::vector<std::string> listed = listedDomains();
    const gfwlist::List& rules = list(true);
    std::vector<std::string> out;
    while (out.size() < kHosts) {
      const bool want_listed = out.size() % 10 == 9;
      std::string h =
          want_listed ? (rng() % 2 ? "www." : "") + listed[rng() % listed.size()] : madeUpHost(rng);
      const gfwlist::MatchResult m = gfwlist::Match(&rules, "https://" + h + "/", h);
      if (m.matched != want_listed || m.exception) continue;
      out.push_back(std::move(h));
    }
    return out;
  }();
  return hosts;
}

router::Engine& engine(bool indexed) {
  static std::map<bool, router::Engine> engines;
  router::Engine& e = engines[indexed];
  e.Mode = router::RouteMode::kBlacklist;
  e.ProxyHost = "upstream.example.net";
  e.GFW = &list(indexed);
  return e;
}

void BM_Decode(benchmark::State& state) {
  const Result<std::string> raw = ReadFile(LARCHMOOR_GFWLIST_FILE);
  for (auto _ : state) benchmark::DoNotOptimize(gfwlist::Decode(*raw));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = decodedList();
  for (auto _ : state) benchmark::DoNotOptimize(gfwlist::Parse(text));
  state.counters["rules"] =
      static_cast<double>(list(true).White().size() + list(true).Black().size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_DecideBlacklist(benchmark::State& state) {
  const bool indexed = state.range(0) == 1;
  const router::Engine& e = engine(indexed);
  const std::vector<std::string>& hosts = hostMix();
  // Once round the mix first, so that the measured decisions are of hosts seen before.
  for (const std::string& h : hosts) benchmark::DoNotOptimize(e.DecideWithoutLookup(h, {}));
  std::size_t i = 0, proxied = 0;
  for (auto _ : state) {
    const std::optional<router::Route> r = e.DecideWithoutLookup(hosts[i++ & (kHosts - 1)], {});
    proxied += *r == router::Route::kProxy;
  }
  state.SetLabel(indexed ? "fast" : "scan");
  state.counters["proxied"] = static_cast<double>(proxied) / static_cast<double>(i);
}
BENCHMARK(BM_DecideBlacklist)->ArgName("fast")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_DecideBlacklistUnseen(benchmark::State& state) {
  const router::Engine& e = engine(true);
  // Names of the mix's kind with a number no other name has in the site's label.
  std::mt19937 rng(99);
  std::vector<std::string> hosts;
  for (std::int64_t n = 0; n < state.max_iterations; ++n) {
    std::string h = madeUpHost(rng);
    h.insert(h.find('.') + 1, std::to_string(n) + "-");
    hosts.push_back(std::move(h));
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(e.DecideWithoutLookup(hosts[i++], {}));
}
BENCHMARK(BM_DecideBlacklistUnseen)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_DecideBlacklistAwaited(benchmark::State& state) {
  const router::Engine& e = engine(true);
  const std::vector<std::string>& hosts = hostMix();
  asio::io_context ioc;
  std::size_t i = 0;
  router::Route route = router::Route::kDirect;
  for (auto _ : state) {
    asio::co_spawn(ioc, e.Decide(hosts[i++ & (kHosts - 1)], std::nullopt),
                   [&route](std::exception_ptr failure, router::Route r) {
                     if (failure) std::rethrow_exception(failure);
                     route = r;
                   });
    ioc.restart();
    ioc.run();
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_DecideBlacklistAwaited)->Unit(benchmark::kMicrosecond);

std::vector<std::optional<address>> randomAddresses() {
  std::mt19937 rng(7);
  std::vector<std::optional<address>> out;
  for (std::size_t i = 0; i < kHosts; ++i)
    out.emplace_back(address_v4(static_cast<std::uint32_t>(rng())));
  return out;
}

void BM_Contains(benchmark::State& state) {
  const std::vector<std::optional<address>> addrs = randomAddresses();
  cnip::Contains(addrs[0]);  // builds the table outside the measurement
  std::size_t i = 0, in = 0;
  for (auto _ : state) in += cnip::Contains(addrs[i++ & (kHosts - 1)]);
  state.counters["contained"] = static_cast<double>(in) / static_cast<double>(i);
}
BENCHMARK(BM_Contains);

// The lookup as first stated: every network of the text, in order, until one contains it.
void BM_ContainsRowScan(benchmark::State& state) {
  struct Row {
    std::uint32_t net, mask;
  };
  std::vector<Row> rows;
  std::string_view text = cnip::builtinText();
  while (!text.empty()) {
    const std::string_view row = TrimSpace(TakeLine(text));
    const std::size_t slash = row.find('/');
    const std::uint32_t a = asio::ip::make_address_v4(std::string(row.substr(0, slash))).to_uint();
    const int bits = std::stoi(std::string(row.substr(slash + 1)));
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    rows.push_back({a & mask, mask});
  }
  const std::vector<std::optional<address>> addrs = randomAddresses();
  std::size_t i = 0, in = 0;
  for (auto _ : state) {
    const std::uint32_t a = addrs[i++ & (kHosts - 1)]->to_v4().to_uint();
    for (const Row& r : rows) {
      if ((a & r.mask) == r.net) {
        ++in;
        break;
      }
    }
  }
  state.counters["contained"] = static_cast<double>(in) / static_cast<double>(i);
}
BENCHMARK(BM_ContainsRowScan);

class RatioReporter : public bench::MedianReporter {
 public:
  void PrintRatios() const {
    const double fast = Time("BM_DecideBlacklist/fast:1"), scan = Time("BM_DecideBlacklist/fast:0");
    const double contains = Time("BM_Contains"), rows = Time("BM_ContainsRowScan");
    std::printf("\n");
    if (fast > 0 && scan > 0) {
      std::printf(
          "blacklist decision, rule-by-rule scan / combined matchers: %.0f (%.3f us vs %.3f us)\n",
          scan / fast, scan, fast);
    }
    if (contains > 0 && rows > 0) {
      std::printf("China table, row scan / binary search: %.0f (%.1f ns vs %.1f ns)\n",
                  rows / contains, rows, contains);
    }
  }
};

}  // namespace
}  // namespace larchmoor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  larchmoor::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
