/*
 * Pins down, as exact strings, how a rule turns into a regular expression, how a downloaded body
 * turns into list text, and how that text turns into two lists of patterns. The tests follow that
 * path: ruleToRegex and escapeRegex on single inputs, Decode on raw bodies, then Parse on whole
 * texts, with Match run on lists that came out empty. They share only the kDomainPrefix constant,
 * so their order does not matter.
 */
#include "gfwlist/rule.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "gfwlist/gfwlist.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::gfwlist {
namespace {

constexpr std::string_view kDomainPrefix = R"(^[\w\-]+:\/\/(?:[^\/]+\.)*)";

// In foo*bar^ the missing start anchor gives the leading .*, the wildcard gives the inner one, and
// ^ becomes a class that must consume one character, so the end of the URL does not satisfy it. A
// lone slash is ordinary text, since an expression needs two.
TEST(RuleToRegexTest, Translations) {
  struct Case {
    std::string_view rule;
    // Owns its text because several rows are joined at run time; a view would outlive the
    // temporary.
    std::string want;
  } const cases[] = {
      {"||foo.test", std::string(kDomainPrefix) + R"(foo\.test)"},
      {".foo.test", R"(.*\.foo\.test)"},
      {"|foo.test|", R"(^foo\.test$)"},
      {"foo*bar^", R"(.*foo.*bar[^\w\-.%])"},
      {"/^ab+c$/", "^ab+c$"},
      {"  ||foo.test \t", std::string(kDomainPrefix) + R"(foo\.test)"},  // trimmed
      {"||foo.test|", std::string(kDomainPrefix) + R"(foo\.test)"},      // no end anchor
      {"|http://a.test/x?y=1", R"(^http://a\.test/x\?y=1)"},
      {"foo|", R"(.*foo$)"},
      {"//", ""},
      {"/", ".*/"},
      {"", ""},
      {"   ", ""},
      {"|", "^"},
      {"||", std::string(kDomainPrefix)},
      {"*", ".*.*"},
      {"a\\*b", R"(.*a\\.*b)"},  // a literal backslash stays escaped before the wildcard
      {"a\\^b", R"(.*a\\[^\w\-.%]b)"},
      {"{x}(y)[z]$+", R"(.*\{x\}\(y\)\[z\]\$\+)"},
      {"/a|b/", "a|b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule));
    EXPECT_EQ(ruleToRegex(c.rule), c.want);
  }
}

TEST(EscapeRegexTest, FourteenCharactersInOnePass) {
  // The backslash has to be handled in the same pass as the rest: replacing it afterwards would
  // double the backslashes just added. The 14 characters become 28.
  EXPECT_EQ(escapeRegex(R"(\|{}()[]^$+?.*)"), R"(\\\|\{\}\(\)\[\]\^\$\+\?\.\*)");
  EXPECT_EQ(escapeRegex("a-b_c/d:e%f&g#h"), "a-b_c/d:e%f&g#h");
  EXPECT_EQ(escapeRegex(""), "");
}

TEST(DecodeTest, BlankTextGivesTheFallback) {
  // The last entry is a no-break space in UTF-8, so blank covers more than ASCII white space.
  for (std::string_view blank : {"", "   ", "\r\n\t ", "\xC2\xA0"}) {
    EXPECT_EQ(Decode(blank), kFallbackText);
  }
}

TEST(DecodeTest, Base64BrokenIntoLines) {
  // "[AutoProxy 0.2.9]\n||foo.test\n!x\n" in Base64, then broken up.
  const std::string plain = "[AutoProxy 0.2.9]\n||foo.test\n!x\n";
  // 32 bytes make 44 characters, the last one padding. The row with tabs cuts after 10, inside a
  // group of four, so decoding line by line would fail.
  const std::string b64 = "W0F1dG9Qcm94eSAwLjIuOV0KfHxmb28udGVzdAoheAo=";
  struct Case {
    std::string name, text;
  } const cases[] = {
      {"one line", b64},
      {"CR LF", b64.substr(0, 16) + "\r\n" + b64.substr(16, 16) + "\r\n" + b64.substr(32) + "\r\n"},
      {"LF and tabs", "\t" + b64.substr(0, 10) + "\n\t" + b64.substr(10) + "\n"},
      {"spaces", "  " + b64.substr(0, 4) + " " + b64.substr(4, 4) + "  " + b64.substr(8) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.text), plain);
  }
}

TEST(DecodeTest, MarkersDecideBetweenDecodedAndPlain) {
  struct Case {
    std::string_view text, want;
  } const cases[] = {
      {"fHxhLnRlc3Q=", "||a.test"},        // "||a.test": a marker, the decoded text
      {" IWM= ", "!c"},                    // "!c"
      {"YWJjZA==", "YWJjZA=="},            // "abcd": no marker, the text as given
      {" YWJjZA== \n", "YWJjZA=="},        // ... trimmed
      {"||a.test\n|b\n", "||a.test\n|b"},  // not Base64 at all
      {"fHxhLnRlc3Q", "fHxhLnRlc3Q"},      // no padding: not Base64 here
      {"fH==fHxh", "fH==fHxh"},            // padding inside
      {"fHxhLnRlc3Q=\v", "||a.test"},      // VT is trimmed at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Decode(c.text), c.want);
  }
}

// Trimming applies to the input and to plain text handed back, not to the decoded bytes.
TEST(DecodeTest, DecodedTextIsNotTrimmed) {
  // "\n||a.test\n  " encodes with leading and trailing white space kept.
  EXPECT_EQ(Decode("Cnx8YS50ZXN0CiAg"), "\n||a.test\n  ");
}

TEST(DecodeTest, RealPublishedList) {
  const std::string text = Decode(test::Slurp(LARCHMOOR_GFWLIST_FILE));
  EXPECT_TRUE(text.starts_with("[AutoProxy")) << text.substr(0, 40);
  // A lower bound, so the file can be refreshed without a new count here.
  EXPECT_GT(Parse(text).Black().size(), 4000u);
}

TEST(FallbackTextTest, CommentAnd34DomainRules) {
  ASSERT_TRUE(kFallbackText.starts_with("! builtin fallback\n"));
  ASSERT_TRUE(kFallbackText.ends_with("\n"));
  std::string_view rest = kFallbackText.substr(std::string_view("! builtin fallback\n").size());
  int rules = 0;
  // Ends only because TakeLine shortens rest on each call.
  while (!rest.empty()) {
    const std::string_view line = TakeLine(rest);
    SCOPED_TRACE(std::string(line));
    EXPECT_TRUE(line.starts_with("||") && line.size() > 4 && line.find('.') != line.npos);
    ++rules;
  }
  EXPECT_EQ(rules, 34);
  const List list = Parse(kFallbackText);
  // The same number as the lines counted above: no builtin rule is dropped by the engine.
  EXPECT_EQ(list.Black().size(), 34u);
  EXPECT_TRUE(list.White().empty());
  EXPECT_GT(kFallbackText.size(), 50u);  // a successful download when a source serves blank
}

TEST(ParseTest, RulesGoToTheirListsInOrder) {
  const List list = Parse(
      "[AutoProxy 0.2.9]\r\n"
      "! comment\r\n"
      "\r\n"
      "||foo.test\r\n"
      "@@||foo.test\r\n"
      "  .bar.test  \r\n"
      "@@\r\n"  // an exception with no rule
      "//\r\n"  // an empty expression
      "@@  |baz.test|\r\n"
      "/(unclosed/\r\n"  // refused by the engine, dropped silently
      "/a(?=b)/\r\n"     // refused too: no look-ahead
      "foo*bar^");
  std::vector<std::string> black, white;
  for (const auto& re : list.Black()) black.push_back(re->pattern());
  for (const auto& re : list.White()) white.push_back(re->pattern());
  EXPECT_EQ(black, (std::vector<std::string>{std::string(kDomainPrefix) + R"(foo\.test)",
                                             R"(.*\.bar\.test)", R"(.*foo.*bar[^\w\-.%])"}));
  EXPECT_EQ(white, (std::vector<std::string>{std::string(kDomainPrefix) + R"(foo\.test)",
                                             R"(^baz\.test$)"}));
}

TEST(ParseTest, EmptyListMatchesNothing) {
  // The third text does hold a rule, but one that does not compile, so it must end up as empty as
  // the others.
  for (std::string_view text : {"", "! only a comment\n", "/(/\n"}) {
    const List list = Parse(text);
    EXPECT_TRUE(list.White().empty() && list.Black().empty());
    EXPECT_EQ(Match(&list, "https://a.test/", "a.test"), MatchResult{});
  }
}

}  // namespace
}  // namespace larchmoor::gfwlist
