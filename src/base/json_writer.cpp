/*
 * Appends JSON text to one string as the calls arrive, with no document tree in between. Keys,
 * values and opening brackets first pass through beforeValue, which takes the comma and line break
 * they need from the top of levels_, while after_key_ marks a value that belongs to the key just
 * written. Closing a bracket pops its level. Keys and string values share AppendJsonString, which,
 * like ToValidUtf8, has validSequence judge the non-ASCII bytes.
 */
#include "base/json_writer.hpp"

#include <charconv>

namespace larchmoor {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
// Overlong forms, surrogates and code points above U+10FFFF are invalid, and an invalid
// sequence costs only its first byte: the rest is examined again.
std::size_t validSequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Checks the bound before it reads, so a sequence cut off by the end of s counts as invalid.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string ToValidUtf8(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t n = static_cast<unsigned char>(value[i]) < 0x80 ? 1 : validSequence(value, i);
    if (n == 0) {
      // U+FFFD in UTF-8: three bytes for one, so out can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(value.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = validSequence(value, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
      // The last byte's low bit picks the code: 0xA8 gives 0x2028, 0xA9 gives 0x2029.
      appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(value[i + 2]) & 1));
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

// For an object's second member, Key comes here first and gets the comma and, if indenting, the
// new line; the value after it finds after_key_ set, clears it and gets neither. Outside any
// bracket no separator is written.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (style_ == Style::kIndent) newline();
}

void JsonWriter::open(char bracket, bool array) {
  // Must run before the push: the comma and indentation belong to the enclosing level.
  beforeValue();
  out_ += bracket;
  levels_.push_back({array});
}

// Needs an open level, since back() on an empty vector is undefined. The pop comes before
// newline() so that the bracket gets the outer level's indentation; an empty container stays on
// one line.
void JsonWriter::close(char bracket) {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && style_ == Style::kIndent) newline();
  out_ += bracket;
}

JsonWriter& JsonWriter::BeginObject() {
  open('{', false);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  open('[', true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += style_ == Style::kIndent ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  beforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace larchmoor
