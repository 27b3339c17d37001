#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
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

class RealListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    text_ = new std::string(Decode(test::Slurp(LARCHMOOR_GFWLIST_FILE)));
    hosts_ = new std::vector<std::string>(hostsFromRules(*text_));
  }
  static void TearDownTestSuite() {
    delete text_;
    delete hosts_;
  }

  // Match against the rule-by-rule scan for every stride-th host; returns how many hosts got
  // each answer (no match, blocking, exception), so that a test can see it covered all three.
  static std::array<int, 3> expectSameAsScan(const List& list, std::size_t stride = 1) {
    std::array<int, 3> seen{};
    for (std::size_t i = 0; i < hosts_->size(); i += stride) {
      const std::string& host = (*hosts_)[i];
      const std::string url = urlOf(host);
      const MatchResult want = ScanMatch(&list, url, host);
      EXPECT_EQ(Match(&list, url, host), want) << host;
      ++seen[want.matched + want.exception];
    }
    return seen;
  }

  static inline std::string* text_ = nullptr;
  static inline std::vector<std::string>* hosts_ = nullptr;
};

TEST_F(RealListTest, FastAnswerEqualsScanForEveryHost) {
  ASSERT_GT(hosts_->size(), 3000u);
  const List list = Parse(*text_);
  const std::array<int, 3> seen = expectSameAsScan(list);
  EXPECT_GT(seen[0], 500);  // no match
  EXPECT_GT(seen[1], 500);  // blocking rule
  EXPECT_GT(seen[2], 10);   // exception rule
}

TEST_F(RealListTest, SameAnswerWhenTheCombinedMatcherCannotBeBuilt) {
  // With 1 MiB the exception rules get their matcher and the blocking rules do not; with 1 KiB
  // neither does. Every answer must still be the scan's.
  for (std::int64_t mem : {std::int64_t{1} << 10, std::int64_t{1} << 20}) {
    SCOPED_TRACE(mem);
    const List list = Parse(*text_, IndexOptions{.max_mem = mem});
    const std::array<int, 3> seen = expectSameAsScan(list, 8);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
  }
}

}  // namespace
}  // namespace larchmoor::gfwlist
