#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gfwlist/gfwlist.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::gfwlist {
namespace {

// The URL the routing engine builds for a host.
std::string urlOf(std::string_view host) { return "https://" + std::string(host) + "/"; }

TEST(MatchTest, StatedSemantics) {
  struct Case {
    std::string_view rules, url, host;
    MatchResult want;
  } const cases[] = {
      // A domain rule needs a scheme: the URL matches, with any sub-domain; a bare host never.
      {"||foo.test", "https://foo.test/", "foo.test", {true, false}},
      {"||foo.test", "https://a.b.foo.test/", "a.b.foo.test", {true, false}},
      {"||foo.test", "foo.test", "foo.test", {}},
      {"||foo.test", "https://xfoo.test/", "xfoo.test", {}},
      // ... and with no end anchor, a host that merely begins with the text.
      {"||foo.test|", "https://foo.testing/", "foo.testing", {true, false}},
      // A start-anchored rule with a scheme matches only URLs of that scheme.
      {"|http://foo.test", "https://foo.test/", "foo.test", {}},
      {"|http://foo.test", "http://foo.test/x", "foo.test", {true, false}},
      {"|https://foo.test", "https://foo.test/", "foo.test", {true, false}},
      // Other rules search anywhere, in the URL or else in the host.
      {".foo.test", "https://a.foo.test/", "a.foo.test", {true, false}},
      {".foo.test", "https://foo.test/", "foo.test", {}},
      {"|foo.test|", "https://foo.test/", "foo.test", {true, false}},  // by the host
      {"|foo.test|", "https://foo.test/", "a.foo.test", {}},
      {"foo*bar^", "https://foo-x-bar/", "", {true, false}},
      {"foo*bar^", "https://foobar.test/", "foobar.test", {}},  // "." is no separator
      // Capitals never match a lower-cased host: the engine changes no case.
      {"||Foo.test", "https://foo.test/", "foo.test", {}},
      {"/FOO/", "https://foo.test/", "foo.test", {}},
      // "." does not match a line end; "^" and "$" are the ends of the whole text.
      {"/a.b/", "a\nb", "a\nb", {}},
      {"/^b$/", "a\nb", "a\nb", {}},
      // An exception wins over every blocking rule, wherever it stands.
      {"||foo.test\n@@||foo.test", "https://foo.test/", "foo.test", {true, true}},
      {"@@|https://foo.test\n||foo.test", "https://foo.test/", "foo.test", {true, true}},
      {"||foo.test\n@@||bar.test", "https://foo.test/", "foo.test", {true, false}},
      {"@@||bar.test", "https://bar.test/", "bar.test", {true, true}},
      // A refused rule is dropped; the rules after it still work.
      {"/(/\n||foo.test", "https://foo.test/", "foo.test", {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " | " + std::string(c.url) + " | " + std::string(c.host));
    const List list = Parse(c.rules);
    EXPECT_EQ(Match(&list, c.url, c.host), c.want);
    EXPECT_EQ(ScanMatch(&list, c.url, c.host), c.want);
  }
  EXPECT_EQ(Match(nullptr, "https://foo.test/", "foo.test"), MatchResult{});
  EXPECT_EQ(ScanMatch(nullptr, "https://foo.test/", "foo.test"), MatchResult{});
}

// Hosts for the differential test: every host a rule names, sub-domains of them, names that
// share their text without being under them, and unrelated names.
std::vector<std::string> hostsFromRules(std::string_view text) {
  std::set<std::string> hosts;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.starts_with("@@")) line.remove_prefix(2);
    if (line.empty() || line.front() == '!' || line.front() == '[' || line.front() == '/') continue;
    std::string_view h = line;
    for (std::string_view p : {"||", "|", "http://", "https://", "."}) {
      if (h.starts_with(p)) h.remove_prefix(p.size());
    }
    h = h.substr(0, h.find_first_of("/|*^:?"));
    if (h.empty()) continue;
    std::string host(h);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    hosts.insert(host);
  }
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const std::string& h : hosts) {
    out.push_back(h);
    if (i % 3 == 0) out.push_back("www." + h);
    if (i % 5 == 0) out.push_back("x" + h);  // same letters, no dot before
    if (i % 7 == 0) out.push_back(h + ".evil.test");
    if (i % 11 == 0) out.push_back(h.substr(0, h.size() / 2));
    ++i;
  }
  for (int n = 0; n < 1000; ++n) {
    out.push_back("host" + std::to_string(n) + ".example" + std::to_string(n % 17) + ".test");
  }
  for (std::string_view h : {"", "localhost", "a", "google.com", "www.google.com", "github.com",
                             "baidu.com", "1.2.3.4", "blogspot.com", "x.blogspot.de"}) {
    out.emplace_back(h);
  }
  return out;
}

// The hosts shared out among worker threads, in contiguous slices: fn(begin, end) for each.
template <class Fn>
void inParallel(std::size_t count, Fn fn) {
  const std::size_t workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back(fn, count * w / workers, count * (w + 1) / workers);
  }
  for (std::thread& t : threads) t.join();
}

class RealListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    text_ = new std::string(Decode(test::Slurp(LARCHMOOR_GFWLIST_FILE)));
    hosts_ = new std::vector<std::string>(hostsFromRules(*text_));
    urls_ = new std::vector<std::string>();
    for (const std::string& h : *hosts_) urls_->push_back(urlOf(h));
    want_ = new std::vector<MatchResult>(ruleByRule(Parse(*text_, {.enabled = false})));
  }
  static void TearDownTestSuite() {
    delete text_;
    delete hosts_;
    delete urls_;
    delete want_;
  }

  // The stated answer for every host, each rule on its own: the first exception rule, in text
  // order, that is found in the URL or else in the host gives (true, true); failing that, the
  // first blocking rule gives (true, false). Worked out rule by rule over all hosts instead of
  // host by host (the same searches, with the same early end per host): each automaton then
  // stays in the processor's cache for a whole run of hosts, which makes the thousands of
  // searches per host several times cheaper.
  static std::vector<MatchResult> ruleByRule(const List& list) {
    std::vector<MatchResult> want(hosts_->size());
    inParallel(hosts_->size(), [&](std::size_t begin, std::size_t end) {
      for (auto [exprs, answer] : {std::pair{&list.White(), MatchResult{true, true}},
                                   std::pair{&list.Black(), MatchResult{true, false}}}) {
        for (const auto& re : *exprs) {
          for (std::size_t i = begin; i < end; ++i) {
            if (want[i].matched) continue;
            if (re2::RE2::PartialMatch((*urls_)[i], *re) ||
                re2::RE2::PartialMatch((*hosts_)[i], *re)) {
              want[i] = answer;
            }
          }
        }
      }
    });
    return want;
  }

  // Match against the rule-by-rule answer for every stride-th host, from several threads at
  // once as connection tasks match against one list; returns how many of those hosts got each
  // answer (no match, blocking, exception), so that a test can see it covered all three.
  static std::array<int, 3> expectSameAsRuleByRule(const List& list, std::size_t stride = 1) {
    std::vector<char> differs(hosts_->size(), 0);
    inParallel(hosts_->size() / stride, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin * stride; i < end * stride; i += stride) {
        differs[i] = Match(&list, (*urls_)[i], (*hosts_)[i]) != (*want_)[i];
      }
    });
    std::array<int, 3> seen{};
    for (std::size_t i = 0; i < hosts_->size() / stride * stride; i += stride) {
      EXPECT_FALSE(differs[i]) << (*hosts_)[i] << ": rule by rule " << (*want_)[i].matched
                               << (*want_)[i].exception;
      ++seen[(*want_)[i].matched + (*want_)[i].exception];
    }
    return seen;
  }

  static inline std::string* text_ = nullptr;
  static inline std::vector<std::string>* hosts_ = nullptr;
  static inline std::vector<std::string>* urls_ = nullptr;
  static inline std::vector<MatchResult>* want_ = nullptr;
};

TEST_F(RealListTest, FastAnswerEqualsRuleByRuleAnswerForEveryHost) {
  ASSERT_GT(hosts_->size(), 8000u);
  const List list = Parse(*text_);
  const std::array<int, 3> seen = expectSameAsRuleByRule(list);
  EXPECT_GT(seen[0], 1000);  // no match
  EXPECT_GT(seen[1], 1000);  // blocking rule
  EXPECT_GT(seen[2], 30);    // exception rule
}

TEST_F(RealListTest, ScanMatchIsTheRuleByRuleAnswer) {
  // The fallback of Match, host by host, on a sample.
  std::vector<char> differs(hosts_->size(), 0);
  const List list = Parse(*text_, {.enabled = false});
  inParallel(hosts_->size() / 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin * 16; i < end * 16; i += 16) {
      differs[i] = ScanMatch(&list, (*urls_)[i], (*hosts_)[i]) != (*want_)[i];
    }
  });
  for (std::size_t i = 0; i < differs.size(); ++i) EXPECT_FALSE(differs[i]) << (*hosts_)[i];
}

TEST_F(RealListTest, SameAnswerWhenTheCombinedMatcherCannotBeBuilt) {
  // With 1 MiB the exception rules get their matcher and the blocking rules do not; with 1 KiB
  // neither does. Every answer must still be the stated one.
  for (std::int64_t mem : {std::int64_t{1} << 10, std::int64_t{1} << 20}) {
    SCOPED_TRACE(mem);
    const List list = Parse(*text_, IndexOptions{.max_mem = mem});
    const std::array<int, 3> seen = expectSameAsRuleByRule(list, 8);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
  }
}

}  // namespace
}  // namespace larchmoor::gfwlist
