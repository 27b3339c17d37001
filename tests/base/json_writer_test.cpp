/*
 * Checks how strings are escaped for JSON, how the writer lays out documents in its two styles,
 * and how invalid UTF-8 is replaced. The writer derives commas, line breaks and indentation from
 * the order of the Begin, Key, value and End calls, so callers pass none of them.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

namespace larchmoor {
namespace {

// Invalid UTF-8 is replaced byte by byte: "\xe4\xb8x" starts a three-byte character that x
// interrupts, giving two replacements and then x itself. Escaping <, > and & keeps markup out of
// the output, while 0x7f passes through raw because JSON permits it.
TEST(JsonStringTest, EscapesAsTheFilesAndAnswersNeed) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"东京-1", "\"东京-1\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: each byte on its own
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe4\xb8x", R"("\ufffd\ufffdx")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // The quotes are part of what is appended, so the caller adds none.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriterTest, IndentedDocumentHasNoTrailingLineFeed) {
  JsonWriter w(JsonWriter::Style::kIndent);
  w.BeginObject();
  w.Key("version").Int(1);
  // An empty container closes on the line that opened it, with no break or indentation inside.
  w.Key("empty").BeginArray().EndArray();
  w.Key("absent").Null();
  w.Key("list").BeginArray().String("a").Int(-2).EndArray();
  // Each open container adds two spaces, so the keys of this object, inside an array inside the
  // root, are indented by six.
  w.Key("servers")
      .BeginArray()
      .BeginObject()
      .Key("id")
      .String("x")
      .Key("ok")
      .Bool(true)
      .EndObject()
      .EndArray();
  w.Key("obj").BeginObject().EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"empty\": [],\n"
            "  \"absent\": null,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    -2\n"
            "  ],\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"id\": \"x\",\n"
            "      \"ok\": true\n"
            "    }\n"
            "  ],\n"
            "  \"obj\": {}\n"
            "}");
}

TEST(JsonWriterTest, CompactDocument) {
  JsonWriter w;
  w.BeginObject().Key("bytes_down").Int(300).Key("bytes_up").Int(120).Key("l");
  // Nesting and the pending key live in the writer, not in the chain, so this array becomes the
  // value of "l" although a new statement begins it.
  w.BeginArray().String("x").String("y").EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"bytes_down":300,"bytes_up":120,"l":["x","y"]})");
  JsonWriter empty;
  empty.BeginArray().EndArray();
  EXPECT_EQ(empty.str(), "[]");
  JsonWriter big;
  // INT64_MIN has no positive counterpart in 64 bits, so code that negates first and prints
  // afterwards would overflow. A lone number needs no surrounding container.
  big.Int(INT64_MIN);
  EXPECT_EQ(big.str(), "-9223372036854775808");
}

// Unlike the JSON escaping, this leaves U+2028 as it is and inserts the replacement character
// itself, not its escape.
TEST(JsonStringTest, ToValidUtf8ReplacesEachBadByte) {
  EXPECT_EQ(ToValidUtf8("ok \u4e1c\u2028"), "ok \u4e1c\u2028");
  EXPECT_EQ(ToValidUtf8("a\xff\xe4\xb8x\xed\xa0\x80"), "a\ufffd\ufffd\ufffdx\ufffd\ufffd\ufffd");
}

}  // namespace
}  // namespace larchmoor
