#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "gfwlist/gfwlist.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::gfwlist {
namespace {

// The URL the routing engine builds for a host.
std::string urlOf(std::string_view host) { return "https://" + std::string(host) + "/"; }

struct MatchCase {
  std::string_view rules, url, host;
  MatchResult want;
};

// Match and ScanMatch over the compiled rules both give the case's answer; with
// combined_too, the blocking rules (and the exception rules, where there are any) also got
// their combined matcher.
void expectAnswer(const MatchCase& c, bool combined_too = false) {
  SCOPED_TRACE(std::string(c.rules) + " | " + std::string(c.url) + " | " + std::string(c.host));
  const List list = Parse(c.rules);
  if (combined_too) {
    EXPECT_EQ(list.Indexed(), std::pair(!list.White().empty(), true));
  }
  EXPECT_EQ(Match(&list, c.url, c.host), c.want);
  EXPECT_EQ(ScanMatch(&list, c.url, c.host), c.want);
}

TEST(MatchTest, StatedSemantics) {
  const MatchCase cases[] = {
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
  for (const MatchCase& c : cases) expectAnswer(c);
  EXPECT_EQ(Match(nullptr, "https://foo.test/", "foo.test"), MatchResult{});
  EXPECT_EQ(ScanMatch(nullptr, "https://foo.test/", "foo.test"), MatchResult{});
}

TEST(MatchTest, RulesSharingTheCombinedMatcherKeepTheirMeaning) {
  // Rules of one kind are matched together; none may lose or gain a match by the company it
  // keeps: end anchors, wildcards, empty rules, repeats, and expression rules of any shape.
  const MatchCase cases[] = {
      {"|foo.test|\n|bar", "https://x/", "foo.test", {true, false}},
      {"|foo.test|\n|bar", "https://x/", "foo.testx", {}},
      {"|foo.test|\n|bar", "https://x/", "barn", {true, false}},
      {".foo.test|\nbaz", "https://a.foo.test/", "a.foo.test", {true, false}},
      {".foo.test|\nbaz", "https://a.foo.tests/", "a.foo.tests", {}},
      {".foo.test|\nbaz", "https://bazaar.test/", "bazaar.test", {true, false}},
      {"||*.foo.test\n||bar.test", "https://a.foo.test/", "a.foo.test", {true, false}},
      {"||*.foo.test\n||bar.test", "https://foo.test/", "foo.test", {}},
      {"||*.foo.test\n||bar.test", "https://www.bar.test/", "www.bar.test", {true, false}},
      {"||foo.test\n||foo.test\n@@||foo.test\n@@||foo.test",
       "https://foo.test/",
       "foo.test",
       {true, true}},
      {"||\n||foo.test", "https://x/", "x", {true, false}},  // "||" names every URL
      {"||\n||foo.test", "x", "x", {}},
      {"|\n|foo", "", "", {true, false}},  // "|" names everything
      // Expression rules are matched as they stand, alternation and quoting included.
      {"/^zzz|qqq$/\n||foo.test", "https://x/", "aqqq", {true, false}},
      {"/^zzz|qqq$/\n||foo.test", "https://x/", "zzzz", {true, false}},
      {"/^zzz|qqq$/\n||foo.test", "https://x/", "qqqa", {}},
      {"/\\Qa.b/\n.c.d", "https://x/", "a.b", {true, false}},
      {"/\\Qa.b/\n.c.d", "https://x/", "axb", {}},
      {"/a)(b/\n/c/\n||foo.test", "https://c/", "c", {true, false}},
  };
  for (const MatchCase& c : cases) expectAnswer(c, /*combined_too=*/true);
}

// Hosts for the differential test: every host a rule names, sub-domains of them, names that
// share their text without being under them, and unrelated names.
std::vector<std::string> hostsFromRules(std::string_view text) {
  std::set<std::string> hosts;
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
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
  // Hosts as a client may send them, which the URL built from them must survive: separators,
  // capitals, line ends, percent signs, bytes beyond ASCII.
  for (std::string_view h : {"a/b.google.com",
                             "google.com/x",
                             "x:y@google.com",
                             "google.com:443",
                             "GOOGLE.COM",
                             "Www.Google.Com",
                             "google.com\n",
                             "\ngoogle.com",
                             "goo%2egle.com",
                             "google%2ecom",
                             "google.com.",
                             ".google.com",
                             "..google.com",
                             "google..com",
                             "http://google.com",
                             "https://x/",
                             "\xE4\xB8\xAD.google.com",
                             "google.com\xFF",
                             " google.com",
                             "*.google.com"}) {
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

  // The hosts a test compares: every stride-th one, and every one an exception rule names
  // (there are few of those).
  static std::vector<std::size_t> sample(std::size_t stride) {
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < hosts_->size(); ++i) {
      if (i % stride == 0 || (*want_)[i].exception) picked.push_back(i);
    }
    return picked;
  }

  // Whether answer(i) is the rule-by-rule answer for each sampled host, asked from several
  // threads at once as connection tasks ask one list; returns how many of those hosts got each
  // answer (no match, blocking, exception), so that a test can see it covered all three.
  template <class Answer>
  static std::array<int, 3> expectRuleByRuleAnswers(std::size_t stride, Answer answer) {
    const std::vector<std::size_t> picked = sample(stride);
    std::vector<char> differs(picked.size(), 0);
    inParallel(picked.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k)
        differs[k] = answer(picked[k]) != (*want_)[picked[k]];
    });
    std::array<int, 3> seen{};
    for (std::size_t k = 0; k < picked.size(); ++k) {
      const MatchResult& want = (*want_)[picked[k]];
      EXPECT_FALSE(differs[k]) << (*hosts_)[picked[k]] << ": rule by rule " << want.matched
                               << want.exception;
      ++seen[want.matched + want.exception];
    }
    return seen;
  }

  static std::array<int, 3> expectSameAsRuleByRule(const List& list, std::size_t stride = 1) {
    return expectRuleByRuleAnswers(
        stride, [&list](std::size_t i) { return Match(&list, (*urls_)[i], (*hosts_)[i]); });
  }

  static inline std::string* text_ = nullptr;
  static inline std::vector<std::string>* hosts_ = nullptr;
  static inline std::vector<std::string>* urls_ = nullptr;
  static inline std::vector<MatchResult>* want_ = nullptr;
};

TEST_F(RealListTest, FastAnswerEqualsRuleByRuleAnswerForEveryHost) {
  ASSERT_GT(hosts_->size(), 8000u);
  const List list = Parse(*text_);
  ASSERT_EQ(list.Indexed(), std::pair(true, true));
  const std::array<int, 3> seen = expectSameAsRuleByRule(list);
  EXPECT_GT(seen[0], 1000);  // no match
  EXPECT_GT(seen[1], 1000);  // blocking rule
  EXPECT_GT(seen[2], 30);    // exception rule
}

// The scans below cost thousands of searches per host, so they take every 16th host (still
// hundreds, most answers among them) and those that exception rules name.
constexpr std::size_t kScanStride = 16;

TEST_F(RealListTest, ScanMatchIsTheRuleByRuleAnswer) {
  const List list = Parse(*text_, {.enabled = false});
  const std::array<int, 3> seen = expectRuleByRuleAnswers(
      kScanStride, [&list](std::size_t i) { return ScanMatch(&list, (*urls_)[i], (*hosts_)[i]); });
  EXPECT_GT(seen[0], 100);
  EXPECT_GT(seen[1], 100);
  EXPECT_GT(seen[2], 30);
}

TEST_F(RealListTest, SameAnswerWhenTheCombinedMatcherCannotBeBuilt) {
  // With 1 MiB the exception rules get their matcher and the blocking rules do not; with 1 KiB
  // neither does. Every answer must still be the stated one.
  struct Case {
    std::int64_t mem;
    std::pair<bool, bool> indexed;
  } const cases[] = {{1 << 10, {false, false}}, {1 << 20, {true, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mem);
    const List list = Parse(*text_, IndexOptions{.max_mem = c.mem});
    EXPECT_EQ(list.Indexed(), c.indexed);
    const std::array<int, 3> seen = expectSameAsRuleByRule(list, kScanStride);
    EXPECT_GT(seen[0], 100);
    EXPECT_GT(seen[1], 100);
    EXPECT_GT(seen[2], 30);
  }
}

}  // namespace
}  // namespace larchmoor::gfwlist
