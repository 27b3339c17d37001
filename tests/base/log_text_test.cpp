/*
 * Checks that LogText turns arbitrary bytes into a single line of bounded length. Two tables fix
 * the exact escapes and the exact cuts, then a sweep over byte pairs checks the properties that
 * must hold for input no table lists.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace larchmoor {
namespace {

TEST(LogTextTest, ControlCharactersAreEscapedVisibly) {
  using namespace std::string_literals;
  struct Case {
    std::string text, want;
  } const cases[] = {
      {"DIRECT example.com:443", "DIRECT example.com:443"},  // the usual line, unchanged
      {"已激活 服务器 路由=global <&> C:\\dir", "已激活 服务器 路由=global <&> C:\\dir"},
      {"", ""},
      {"a\r\n12:00:00 DIRECT forged:1", "a\\r\\n12:00:00 DIRECT forged:1"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\xc2\x85next \xc2\x9b csi", "\\u0085next \\u009b csi"},  // C1 controls
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},                              // line and paragraph separators
      {"\xc2\xa0\xe2\x80\xa7", "\xc2\xa0\xe2\x80\xa7"},  // neighbours that are not controls
      {"bad \xff\xfe utf-8 \xe4\xbb", "bad \\xff\\xfe utf-8 \\xe4\\xbb"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    // The expected text labels the case because it is printable, whereas the input may hold raw
    // control bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LogText(c.text), c.want);
  }
}

// The limit counts output bytes before the mark, but the mark counts input bytes left out. With
// "\r\n\r\n" and limit 6, three two-byte escapes fill the room and one input byte remains. In the
// case with limit 4, "ab" plus a three-byte character would need 5, so both characters, 6 bytes,
// are dropped.
TEST(LogTextTest, LongTextIsCutWithAVisibleMarkNeverInsideAnEscapeOrACharacter) {
  struct Case {
    std::string name, text;
    std::size_t limit;
    std::string want;
  } const cases[] = {
      {"at the limit", std::string(16, 'a'), 16, std::string(16, 'a')},
      {"one over", std::string(17, 'a'), 16, std::string(16, 'a') + "...(cut 1 bytes)"},
      {"an escape would cross the limit", std::string(14, 'a') + "\n\n", 15,
       std::string(14, 'a') + "...(cut 2 bytes)"},
      {"escapes count as written", "\r\n\r\n", 6, "\\r\\n\\r...(cut 1 bytes)"},
      {"a character would cross the limit", "ab代理", 4, "ab...(cut 6 bytes)"},
      {"a host sixty thousand bytes long", std::string(60'000, 'h'), kLogTextLimit,
       std::string(kLogTextLimit, 'h') + "...(cut " + std::to_string(60'000 - kLogTextLimit) +
           " bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogText(c.text, c.limit), c.want);
  }
}

TEST(LogTextTest, NoResultHoldsALineEndOrGrowsPastTheLimitAndItsMark) {
  // Every single byte, and every byte in front of each other byte, at a limit that cuts.
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      // The braces build the string from three chars, so a zero byte stays in the text instead of
      // ending it.
      const std::string text{static_cast<char>(first), static_cast<char>(second), 'z'};
      const std::string out = LogText(text, 8);
      ASSERT_EQ(out.find_first_of("\r\n"), std::string::npos) << first << " " << second;
      // At most three input bytes can be cut, so the count has one digit and the mark 16 bytes,
      // which bounds the result at 24.
      ASSERT_LE(out.size(), 8 + std::string("...(cut 3 bytes)").size()) << first << " " << second;
    }
  }
}

}  // namespace
}  // namespace larchmoor
