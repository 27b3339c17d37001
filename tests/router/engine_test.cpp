/*
 * Checks how the routing engine chooses between a direct connection and the upstream proxy. The
 * first tests take the helpers one by one: private ranges, private host names, list entries,
 * literal lookups and mode texts. The fixture then wires an Engine to a scripted resolver that
 * logs each name it is asked for, so tests can check both the route and whether a lookup was made.
 * The last tests cover concurrency: lookups must not hold each other up, and a decision must
 * resume on its caller's executor.
 */
#include "router/engine.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "testing/co_test.hpp"

namespace larchmoor::router {
namespace {

using asio::ip::address;
using asio::ip::address_v4;

// The result is dereferenced unchecked, so text must be a valid address literal.
address ip(std::string_view text) { return *ParseIP(text); }

// Lets a failed comparison print a word instead of an enum value.
const char* name(Route r) { return r == Route::kDirect ? "DIRECT" : "PROXY"; }

TEST(IsPrivateIPTest, Ranges) {
  struct Case {
    std::string_view addr;
    bool priv;
  } const cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"169.254.0.1", true},
      {"169.253.0.1", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::2", false},
      {"::", true},
      {"fc00::1", true},
      {"fd00::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:0.0.0.0", true},
      {"::10.1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr));
    EXPECT_EQ(isPrivateIP(ip(c.addr)), c.priv);
  }
}

TEST(IsPrivateHostTest, NamesAndLiterals) {
  struct Case {
    std::string_view host;
    bool priv;
  } const cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"localhost.localdomain", true},
      {"printer", true},
      {"printer.", true},
      {"a.b", false},
      {"10.1.2.3", true},
      {"8.8.8.8", false},
      {"010.1.2.3", false},  // not a literal
      {"::1", true},
      {"fe80::1", true},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.1", true},
      {"localhost.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(IsPrivateHost(c.host), c.priv);
  }
}

// How a force-list entry names hosts: through the decision itself, in the mode that would
// otherwise send everything through the upstream.
TEST(ForceListTest, EntryForms) {
  // An entry covers its own name and whatever ends in a dot plus that name, which is why
  // "notexample.com" stays out. Blanks around an entry and a leading "*." are dropped; an entry
  // that starts with "#" or has nothing left matches nothing. A trailing dot is dropped from the
  // host but not from the entry.
  struct Case {
    std::vector<std::string> entries;
    std::string_view host;
    bool in;
  } const cases[] = {
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "a.b.example.com", true},
      {{"example.com"}, "notexample.com", false},
      {{"example.com"}, "example.com.evil", false},
      {{"*.example.com"}, "example.com", true},
      {{"*.example.com"}, "www.example.com", true},
      {{"  Example.COM \t"}, "www.example.com", true},
      {{"example.com"}, "WWW.EXAMPLE.COM.", true},
      {{"#example.com"}, "example.com", false},
      {{"", "  ", "*.", "# note"}, "example.com", false},
      {{".example.com"}, "example.com", false},  // no "*": matches no proper name
      {{"example.com."}, "example.com", false},
      {{"198.51.100.3"}, "198.51.100.3", true},  // literals compare as text
      {{"100.3"}, "198.51.100.3", true},
      {{"a.test", "example.com"}, "x.example.com", true},
      {{}, "example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + (c.entries.empty() ? "" : c.entries[0]));
    // A new engine for each case, with no other list set: a dotted public host can then be DIRECT
    // only through ForceDirect.
    Engine engine;
    engine.Mode = RouteMode::kGlobal;
    engine.ForceDirect = c.entries;
    EXPECT_EQ(engine.DecideWithoutLookup(c.host, std::nullopt),
              c.in ? Route::kDirect : Route::kProxy);
  }
}

// None of these cases depends on a name server: an IPv4-mapped literal gives its inner address,
// and a pure IPv6 literal gives no result.
TEST(LookupIPv4Test, LiteralsAndTheLocalName) {
  EXPECT_EQ(lookupIPv4("127.0.0.1"), address_v4::loopback());
  EXPECT_EQ(lookupIPv4("1.0.1.1"), ip("1.0.1.1").to_v4());  // no query for a literal
  EXPECT_EQ(lookupIPv4("::ffff:1.0.1.1"), ip("1.0.1.1").to_v4());
  EXPECT_EQ(lookupIPv4("::1"), std::nullopt);  // IPv6 only
  EXPECT_EQ(lookupIPv4("localhost"), address_v4::loopback());
}

// Holds an engine together with everything it points to. The order of the members matters: the
// lookup callback uses resolver_ and lookups_, and the engine points to the service, so each is
// declared after what it uses and destroyed before it.
class EngineTest : public test::CoTest {
 protected:
  EngineTest() { engine_.Lookups = &lookup_service_; }

  // Drives Decide to its end, then puts the same question to DecideWithoutLookup, where an empty
  // result means that a lookup would be needed. Tests that use this helper thus check both paths
  // at once.
  Route decide(std::string_view host, std::optional<address> addr = std::nullopt) {
    const Route r = Run(engine_.Decide(std::string(host), addr));
    // The synchronous path agrees wherever it answers.
    if (auto sync = engine_.DecideWithoutLookup(host, addr)) {
      EXPECT_EQ(*sync, r);
    }
    return r;
  }

  // The mode as a configuration names it.
  void expectAll(std::string_view mode, std::initializer_list<std::string_view> hosts, Route want) {
    // The mode stays set after the call, so a later decide in the same test runs under the last
    // one.
    engine_.Mode = ParseRouteMode(mode);
    for (std::string_view h : hosts) {
      SCOPED_TRACE(std::string(mode) + " " + std::string(h));
      EXPECT_EQ(name(decide(h)), name(want));
    }
  }

  static constexpr std::string_view kModes[] = {"global", "blacklist", "bypass_cn"};

  // both.test is listed and then excepted by the "@@" rule; the exception wins.
  gfwlist::List list_ = gfwlist::Parse("||blocked.test\n||both.test\n@@||both.test\n");
  // Two entries clash on purpose: both-forced.test is also in the direct list, and up.test is the
  // upstream server itself. Both must come out DIRECT.
  std::vector<std::string> force_proxy_{"forced.test", "*.both-forced.test", "up.test"};
  std::vector<std::string> force_direct_{"both-forced.test", " Direct.Test "};
  std::map<std::string, std::vector<address>> resolver_;
  std::vector<std::string> lookups_;  // only the lookup threads write, one lookup at a time
  LookupService lookup_service_{[this](const std::string& host) -> Result<std::vector<address>> {
    // Logged before the search, so names that fail to resolve show up too.
    lookups_.push_back(host);
    auto it = resolver_.find(host);
    if (it == resolver_.end()) return std::unexpected(Error("no such name"));
    return it->second;
  }};
  Engine engine_;

  void SetUp() override {
    // Mixed case here and in the lists, because hosts are to match whatever their letter case.
    engine_.ProxyHost = "Up.Test";
    engine_.ForceProxy = force_proxy_;
    engine_.ForceDirect = force_direct_;
    engine_.GFW = &list_;
  }
};

TEST_F(EngineTest, LocalAndPrivateDestinationsAreDirectInEveryMode) {
  for (std::string_view mode : kModes) {
    expectAll(mode,
              {"", ".", "localhost", "LOCALHOST.", "localhost.localdomain", "printer", "10.1.2.3",
               "172.31.0.1", "192.168.1.1", "169.254.0.1", "100.64.0.1", "127.0.0.1", "::1",
               "fe80::1", "fd00::1", "::ffff:192.168.1.1"},
              Route::kDirect);
  }
  // Holds for bypass_cn as well, the mode that does look names up: local hosts are settled before
  // that step.
  EXPECT_TRUE(lookups_.empty());
}

// This machine's loopback cannot be sent to the upstream server by a force entry: it stays
// DIRECT, where the LAN port's dial refuses it (a PROXY route would let the upstream server
// resolve it, on its own machine).
TEST_F(EngineTest, LoopbackIsDirectEvenWhenForcedThroughTheProxy) {
  force_proxy_ = {"127.0.0.1", "::1", "::ffff:127.0.0.1", "localhost", "0.0.0.0"};
  engine_.ForceProxy = force_proxy_;
  for (std::string_view mode : kModes) {
    expectAll(mode, {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "localhost", "0.0.0.0"},
              Route::kDirect);
  }
}

// Global mode sends whatever is not local to the proxy, so a range that reached too far would show
// as DIRECT.
TEST_F(EngineTest, AddressesJustOutsideThePrivateRangesAreNotPrivate) {
  expectAll("global", {"100.128.0.1", "172.32.0.1"}, Route::kProxy);
}

// A caller that already knows the address passes it along. The name alone would go to the proxy,
// yet a private address makes it DIRECT, in IPv4-mapped form too.
TEST_F(EngineTest, KnownPrivateAddressIsDirect) {
  engine_.Mode = RouteMode::kGlobal;
  EXPECT_EQ(decide("public.test", ip("10.0.0.1")), Route::kDirect);
  EXPECT_EQ(decide("public.test", ip("::ffff:10.0.0.1")), Route::kDirect);
  EXPECT_EQ(decide("public.test", ip("8.8.8.8")), Route::kProxy);
}

// up.test also stands in the force-proxy list, so the rule for the upstream server must come
// before the lists. It covers subdomains, but "xup.test" merely ends in the same letters.
TEST_F(EngineTest, UpstreamServerIsDirectEvenWhenForced) {
  for (std::string_view mode : kModes) {
    expectAll(mode, {"up.test", "UP.TEST.", "a.up.test"}, Route::kDirect);
  }
  expectAll("global", {"xup.test"}, Route::kProxy);
}

// Force entries outrank the mode: forced.test goes to the proxy even under blacklist, which does
// not list it. A host on both lists goes DIRECT.
TEST_F(EngineTest, ForceLists) {
  for (std::string_view mode : kModes) {
    expectAll(mode, {"forced.test", "www.forced.test", "Forced.Test."}, Route::kProxy);
    expectAll(mode, {"both-forced.test", "a.both-forced.test", "direct.test", "x.direct.test"},
              Route::kDirect);
  }
  EXPECT_TRUE(lookups_.empty());
}

// Only letter case is forgiven. Blanks are not trimmed and a hyphen does not stand for the
// underscore, so " global" and "bypass-cn" fall back to blacklist, as does empty text.
TEST(RouteModeTest, ConfigurationTextsInAnyLetterCase) {
  struct Case {
    const char* text;
    RouteMode mode;
  } const cases[] = {
      {"global", RouteMode::kGlobal},       {"GLOBAL", RouteMode::kGlobal},
      {"Global", RouteMode::kGlobal},       {"blacklist", RouteMode::kBlacklist},
      {"BlackList", RouteMode::kBlacklist}, {"bypass_cn", RouteMode::kBypassCN},
      {"BYPASS_CN", RouteMode::kBypassCN},  {"Bypass_Cn", RouteMode::kBypassCN},
      {"", RouteMode::kBlacklist},          {"bypass-cn", RouteMode::kBlacklist},
      {" global", RouteMode::kBlacklist},   {"global ", RouteMode::kBlacklist},
      {"whitelist", RouteMode::kBlacklist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRouteMode(c.text), c.mode);
  }
}

TEST_F(EngineTest, ModeIsCaseInsensitive) {
  // public.test is on no list, so its route shows the mode alone.
  expectAll("GLOBAL", {"public.test"}, Route::kProxy);
  expectAll("Blacklist", {"public.test"}, Route::kDirect);
  expectAll("Blacklist", {"blocked.test"}, Route::kProxy);
  resolver_["public.test"] = {ip("1.0.1.1")};
  expectAll("BYPASS_CN", {"public.test"}, Route::kDirect);
}

TEST_F(EngineTest, Blacklist) {
  expectAll("blacklist", {"blocked.test", "www.blocked.test", "BLOCKED.test."}, Route::kProxy);
  expectAll("blacklist", {"both.test", "notblocked.test", "example.com", "1.0.1.1"},
            Route::kDirect);
  expectAll("something-else", {"blocked.test"}, Route::kProxy);  // any other mode: the list
  // Without a list nothing counts as blocked, and the mode sends the host DIRECT.
  engine_.GFW = nullptr;
  expectAll("blacklist", {"blocked.test"}, Route::kDirect);
  EXPECT_TRUE(lookups_.empty());
}

// Names under .cn and known domains such as baidu.com are settled by name, and literals by their
// address. Only the remaining names need the resolver, and one it cannot resolve goes to the
// proxy.
TEST_F(EngineTest, BypassCN) {
  resolver_ = {{"cn-ip.test", {ip("1.0.1.1")}}, {"foreign.test", {ip("8.8.8.8")}}};
  expectAll("bypass_cn",
            {"www.gov.cn", "EXAMPLE.CN.", "baidu.com", "cn-ip.test", "1.0.1.1", "::ffff:1.0.1.1"},
            Route::kDirect);
  expectAll("bypass_cn", {"foreign.test", "unresolvable.test", "8.8.8.8", "2001:db8::1"},
            Route::kProxy);
  // Only names were looked up, lower-case and without the trailing dot; never a domain of
  // the country or a literal.
  EXPECT_EQ(lookups_,
            (std::vector<std::string>{"cn-ip.test", "foreign.test", "unresolvable.test"}));

  lookups_.clear();
  engine_.Mode = RouteMode::kBypassCN;
  EXPECT_EQ(decide("Foreign.Test.", ip("1.0.1.2")), Route::kDirect);  // the known address
  EXPECT_EQ(decide("cn-ip.test", ip("8.8.8.8")), Route::kProxy);
  EXPECT_EQ(decide("cn-ip.test", ip("2001:db8::1")), Route::kProxy);
  EXPECT_TRUE(lookups_.empty());
  // foreign.test was already looked up before the log was cleared; its return to the log shows
  // that the engine asks again instead of keeping the earlier answer.
  EXPECT_EQ(decide("Foreign.Test."), Route::kProxy);
  EXPECT_EQ(lookups_, std::vector<std::string>{"foreign.test"});
}

// The first IPv4 address the lookup gives decides, wherever it stands and whatever follows it;
// IPv6 addresses and a failed lookup count as not Chinese.
TEST_F(EngineTest, BypassCNJudgesTheFirstIPv4AddressOfTheLookup) {
  engine_.Mode = RouteMode::kBypassCN;
  struct Case {
    std::vector<address> addresses;
    Route route;
  } const cases[] = {
      {{ip("1.0.1.1"), ip("8.8.8.8")}, Route::kDirect},
      {{ip("8.8.8.8"), ip("1.0.1.1")}, Route::kProxy},
      {{ip("2001:db8::1"), ip("1.0.1.1"), ip("8.8.8.8")}, Route::kDirect},
      {{ip("::ffff:1.0.1.1"), ip("8.8.8.8")}, Route::kDirect},
      {{ip("2001:db8::1"), ip("240e::1")}, Route::kProxy},
      {{}, Route::kProxy},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const address& a : c.addresses) text += a.to_string() + " ";
    SCOPED_TRACE(text);
    // The same name gets new addresses on each pass, which works because each decision does a
    // lookup of its own.
    resolver_["mixed.test"] = c.addresses;
    EXPECT_EQ(name(decide("mixed.test")), name(c.route));
  }
  // Without its entry the name fails to resolve, a different path from the successful but empty
  // answer in the last case, with the same route.
  resolver_.erase("mixed.test");
  EXPECT_EQ(name(decide("mixed.test")), name(Route::kProxy));
}

// An empty result tells the caller to use Decide instead. It comes only for the name that has
// neither a known address nor a match by domain.
TEST_F(EngineTest, SynchronousPathDefersOnlyLookups) {
  engine_.Mode = RouteMode::kBypassCN;
  EXPECT_EQ(engine_.DecideWithoutLookup("foreign.test", std::nullopt), std::nullopt);
  EXPECT_EQ(engine_.DecideWithoutLookup("foreign.test", ip("1.0.1.1")), Route::kDirect);
  EXPECT_EQ(engine_.DecideWithoutLookup("www.gov.cn", std::nullopt), Route::kDirect);
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(EngineTest, SlowLookupDelaysNoOtherDecision) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> release;
  // Unlike a plain future, a shared one can be copied into the callback.
  std::shared_future<void> released = release.get_future().share();
  engine_.Mode = RouteMode::kBypassCN;
  LookupService lookups([released](const std::string& host) -> Result<std::vector<address>> {
    // If lookups ran one at a time, this wait would run out and "slow" would finish first, so the
    // order check fails instead of the test blocking for good.
    if (host == "slow.test") released.wait_for(std::chrono::seconds(20));  // bounded
    return std::vector<address>{ip("1.0.1.1")};
  });
  // The engine keeps a plain pointer, so the local service must outlive the decisions; Run returns
  // only after both coroutines are done.
  engine_.Lookups = &lookups;

  std::vector<std::string> finished;
  auto slow = [&]() -> awaitable<void> {
    EXPECT_EQ(co_await engine_.Decide("slow.test", std::nullopt), Route::kDirect);
    finished.push_back("slow");
  };
  auto fast = [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(co_await engine_.Decide("fast" + std::to_string(i) + ".test", std::nullopt),
                Route::kDirect);
      finished.push_back("fast");
    }
    release.set_value();  // only now may the slow lookup end
  };
  // The && operator runs both coroutines together and completes when both have. The slow one is
  // started first, so its lookup is already under way when the fast ones begin.
  Run(slow() && fast());
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "fast", "fast", "slow"}));
}

TEST_F(EngineTest, LookupsRunSideBySide) {
  // Each lookup waits until all four have begun (at most 20 s), then gives a Chinese address;
  // one that gives up waiting gives none, and its host goes PROXY. Only lookups that run at
  // the same time let every decision come out DIRECT.
  constexpr int kLookups = 4;
  // A meeting point for the lookup threads; mu guards arrived, which only goes up.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  engine_.Mode = RouteMode::kBypassCN;
  LookupService lookups([meeting](const std::string&) -> Result<std::vector<address>> {
    std::unique_lock lock(meeting->mu);
    ++meeting->arrived;
    meeting->cv.notify_all();
    // Waiting releases the lock, without which no other lookup could arrive. The fourth one finds
    // the condition already true and goes straight on.
    if (!meeting->cv.wait_for(lock, std::chrono::seconds(20),
                              [&] { return meeting->arrived >= kLookups; })) {
      return std::unexpected(Error("gave up waiting"));
    }
    return std::vector<address>{ip("1.0.1.1")};
  });
  engine_.Lookups = &lookups;

  using namespace asio::experimental::awaitable_operators;
  std::array<Route, kLookups> routes;
  // Starts from the failing value, so a decision that never writes its slot is noticed.
  routes.fill(Route::kProxy);
  auto decide = [this](std::string host, Route& out) -> awaitable<void> {
    out = co_await engine_.Decide(std::move(host), std::nullopt);
  };
  // The limit for the whole run is longer than the 20 s a lookup may wait, so lookups that miss
  // each other show up as PROXY routes and not as a timeout.
  Run(decide("a.test", routes[0]) && decide("b.test", routes[1]) && decide("c.test", routes[2]) &&
          decide("d.test", routes[3]),
      std::chrono::seconds(30));
  for (Route r : routes) EXPECT_EQ(name(r), name(Route::kDirect));
}

TEST_F(EngineTest, DecisionsResumeOnTheCallersExecutor) {
  // A decision that needed a lookup must not leave its caller on a lookup thread, where the
  // caller's strand no longer protects it.
  engine_.Mode = RouteMode::kBypassCN;
  resolver_["foreign.test"] = {ip("8.8.8.8")};
  auto strand = asio::make_strand(ioc_);
  // Spawned on the strand below, the coroutine starts there. After the lookup it asks whether it
  // is still running inside that strand, which would be false on a lookup thread.
  auto check = [&]() -> awaitable<bool> {
    co_await engine_.Decide("foreign.test", std::nullopt);
    co_return strand.running_in_this_thread();
  };
  EXPECT_TRUE(Run(asio::co_spawn(strand, check(), asio::use_awaitable)));
}

}  // namespace
}  // namespace larchmoor::router
