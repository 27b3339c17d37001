#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larchmoor {

// Writes JSON byte for byte as the system's files and answers need it: members in the
// order the caller writes them, HTML-safe escaping (<, >, & and U+2028/U+2029 as \u
// escapes), every byte that is not part of valid UTF-8 as \ufffd, and either compact or
// indented by two spaces. Nothing follows the closing bracket; a caller that wants a line
// feed adds it. The caller keeps the nesting well-formed (Key before each member value).
class JsonWriter {
 public:
  enum class Style { kCompact, kIndent };

  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  const std::string& str() const noexcept { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Level {
    bool array;
    bool empty = true;
  };
  void beforeValue();
  void open(char bracket, bool array);
  void close(char bracket);
  void newline();

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends value as a quoted JSON string with the escaping described above.
void AppendJsonString(std::string& out, std::string_view value);

// value with each byte that is not part of valid UTF-8 replaced by U+FFFD, as JSON readers
// decode such text.
std::string ToValidUtf8(std::string_view value);

}  // namespace larchmoor
