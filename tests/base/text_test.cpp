#include "base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larchmoor {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Ax\xC2\x85", "x"},  // HAIR SPACE, NEL
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width: not space
      {"\xFF \x80", "\xFF \x80"},                                  // invalid UTF-8 is never space
      {" \xE3\x80", "\xE3\x80"},  // a truncated sequence at the end stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(ToLowerTest, UnicodeSimpleMapping) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"", ""},
      {"WWW.Example.COM", "www.example.com"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final sigma
      {"\xC4\xB0", "i"},                                         // İ
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"\xE4\xB8\xAD\xE5\x9B\xBD", "\xE4\xB8\xAD\xE5\x9B\xBD"},  // 中国
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},                                                     // invalid byte: U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, byte by byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

TEST(AsciiLowerTest, OnlyAsciiCapitalsChange) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"", ""},
      {"PAC Global-09_z", "pac global-09_z"},
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},    // KELVIN SIGN stays: no other letter stands for k
      {"\xC3\x84x\xFF", "\xC3\x84x\xFF"},  // Ä and an invalid byte are kept as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(AsciiLower(c.in), c.want);
  }
}

TEST(TakeLineTest, SplitsAtEachLineFeed) {
  std::string_view text = "a\r\n\nb c\nlast";
  std::vector<std::string_view> lines;
  while (!text.empty()) lines.push_back(TakeLine(text));
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a\r", "", "b c", "last"}));

  text = "x\n";
  EXPECT_EQ(TakeLine(text), "x");
  EXPECT_TRUE(text.empty());  // a final line feed leaves no empty last line
}

TEST(NameUnderTest, EqualOrBelowALabelBoundary) {
  struct Case {
    std::string_view name, domain;
    bool under;
  } const cases[] = {
      {"example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"notexample.com", "example.com", false},
      {"example.com.evil", "example.com", false},
      {"com", "example.com", false},
      {"Example.com", "example.com", false},
      {"", "", true},
      {"a.", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " under " + std::string(c.domain));
    EXPECT_EQ(NameUnder(c.name, c.domain), c.under);
  }
}

TEST(DecodeBase64Test, StrictStandardAlphabetWithPadding) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  } const cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", "f"},  // left-over bits are ignored
      {"Zm9", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg=A", std::nullopt},
      {"Zg==Zm9v", std::nullopt},  // padding before the end
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},  // the URL alphabet
      {"Zm 9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(DecodeBase64(c.in), c.want);
  }
}

TEST(EncodeBase64Test, PaddedStandardAlphabetThatDecodesBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeBase64(in), want) << in;
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  for (std::size_t n = 0; n <= 3; ++n) {
    const std::string in = every_byte.substr(n);  // every length modulo 3
    EXPECT_EQ(DecodeBase64(EncodeBase64(in)), in);
  }
}

}  // namespace
}  // namespace larchmoor
