/*
 * Checks the JSON form of a Backup in both directions, and the UTF-8 and UTF-16 conversions beside
 * it. Escaped texts must decode to exact bytes, awkward values must survive EncodeBackup followed
 * by DecodeBackup, and absent or null members must leave zero values. The last test fixes what
 * invalid input turns into.
 */
#include <gtest/gtest.h>

#include <string>

#include "sysproxy/platform.hpp"
#include "sysproxy/sysproxy.hpp"

namespace larchmoor::sysproxy {
namespace {

TEST(SysproxyBackup, DecodesEveryStandardEscape) {
  Result<Backup> b = DecodeBackup(R"({"proxy_enable": 0, "proxy_server": "\"\\\/\b\f\n\r\t",)"
                                  R"( "auto_config_url": "\u00e9\u4ee3\ud83d\ude00\u2028",)"
                                  R"( "proxy_override": "\u003clocal\u003e\u0026\u003C"})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->ProxyServer, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(b->AutoConfigURL, "é代😀\u2028");
  EXPECT_EQ(b->ProxyOverride, "<local>&<");
}

TEST(SysproxyBackup, RoundTripsAwkwardTexts) {
  const Backup cases[] = {
      {},
      {1, "127.0.0.1:1081", "file:///C:/Users/a b/proxy.pac", "<local>"},
      {4294967295u, "q\"uote\\back\x01\x1f", "é代😀\u2028\u2029", "a&b<c>d\t\n"},
  };
  for (const Backup& b : cases) {
    SCOPED_TRACE(b.ProxyServer);
    const std::string text = EncodeBackup(b);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    Result<Backup> back = DecodeBackup(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, b);
  }
}

// Member names match by exact case: "Proxy_Enable" counts as unknown, so its 1 is dropped.
TEST(SysproxyBackup, MissingAndNullMembersKeepZeroValues) {
  struct Case {
    const char* text;
    Backup want;
  } const cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"proxy_enable": null, "proxy_server": null, "auto_config_url": "u"})", {0, "", "u", ""}},
      {R"({"Proxy_Enable": 1, "proxy_override": "x"})", {0, "", "", "x"}},
      {" \t\r\n{\"proxy_enable\": 7}\n", {7, "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Backup> b = DecodeBackup(c.text);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
  }
}

TEST(SysproxyUTF16, ConvertsAndReplacesInvalidInput) {
  EXPECT_EQ(ToUTF16("a\xC3\xA9\xE4\xBB\xA3\xF0\x9F\x98\x80"), u"aé代😀");
  // Split in two because \xFFb would be read as one hex escape. An encoded surrogate is replaced
  // byte by byte, hence three marks.
  EXPECT_EQ(ToUTF16("a\xFF"
                    "b\xED\xA0\x80"),
            u"a\uFFFDb\uFFFD\uFFFD\uFFFD");  // stray byte, surrogate
  EXPECT_EQ(ToUTF16(""), u"");
  // The explicit length keeps the zero character, which makes the whole conversion fail instead of
  // cutting the text.
  EXPECT_EQ(ToUTF16(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(FromUTF16(u"aé代😀"), "aé代😀");
  EXPECT_EQ(FromUTF16(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\uFFFDb");
}

}  // namespace
}  // namespace larchmoor::sysproxy
