/*
 * Text helpers without shared state: trimming, lowercasing, line splitting, domain matching,
 * Base64 and escaping for logs. TrimSpace, ToLower and LogText deal with ASCII bytes directly and
 * decode the rest through decodeAt, which wraps utf8proc; each has its own answer to invalid
 * UTF-8. Trimming stops there, lowercasing substitutes U+FFFD, and log text shows the byte in hex.
 * TrimSpace and TakeLine return views into the caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace larchmoor {

namespace {

// The range from \t to \r also takes in line feed, vertical tab and form feed.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isUnicodeSpace(std::int32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point of the valid UTF-8 sequence at s[at...] and its length; length 0 when the
// bytes there are not one.
struct Decoded {
  std::int32_t cp = 0;
  std::size_t len = 0;
};

Decoded decodeAt(std::string_view s, std::size_t at) {
  Decoded d;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at);
  const utf8proc_ssize_t n =
      utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - at), &d.cp);
  // utf8proc returns a negative code for invalid bytes; len then stays 0, and callers must test it
  // before they use cp.
  if (n > 0) d.len = static_cast<std::size_t>(n);
  return d;
}

// Start of the valid sequence that ends right before s[end], if there is one.
Decoded decodeBefore(std::string_view s, std::size_t end, std::size_t* start) {
  // A sequence has at most four bytes. For "a" C2 A0, one step back finds the continuation byte
  // A0, two steps find the lead C2, and the decoded length 2 matches.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const auto c = static_cast<unsigned char>(s[end - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    Decoded d = decodeAt(s, end - back);
    // The sequence must reach exactly to end: in C2 A0 A0 the lead is three bytes back but decodes
    // to two, so the last byte is a stray.
    if (d.len != back) return {};
    *start = end - back;
    return d;
  }
  return {};
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++begin;
      continue;
    }
    Decoded d = decodeAt(s, begin);
    if (d.len == 0 || !isUnicodeSpace(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      --end;
      continue;
    }
    std::size_t start = 0;
    Decoded d = decodeBefore(s, end, &start);
    // The test of start against begin keeps end from passing begin, which would make the length
    // below wrap around.
    if (d.len == 0 || start < begin || !isUnicodeSpace(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Tries plain ASCII in place first. At the first other byte that work is dropped and the string is
// rebuilt from s, because lowercasing can change the byte length: the Kelvin sign U+212A takes
// three bytes, its lowercase "k" one.
std::string ToLower(std::string_view s) {
  std::string out(s);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    c = AsciiLower(c);
  }
  if (ascii) return out;

  out.clear();
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    Decoded d = decodeAt(s, at);
    std::int32_t cp = 0xFFFD;
    if (d.len == 0) {
      d.len = 1;  // one byte at a time, as a decoder that resynchronises would
    } else {
      cp = utf8proc_tolower(d.cp);
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    at += d.len;
  }
  return out;
}

// Without a line feed, the rest of text is the line and text becomes empty. A carriage return
// stays on the line. Empty text gives an empty line too, so a loop must test text itself to know
// when to end.
std::string_view TakeLine(std::string_view& text) noexcept {
  const std::size_t lf = text.find('\n');
  const std::string_view line = text.substr(0, lf);
  text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  return line;
}

// The dot test keeps matches on label borders: "a.b.c" is under "b.c", "ab.c" is not. Bytes are
// compared as they stand, so case matters.
bool NameUnder(std::string_view name, std::string_view domain) noexcept {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

std::string EncodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". "M" (0x4D) splits into 19
  // and 16, hence "TQ==".
  if (const std::size_t left = in.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Where the first byte of text is that LogText does not keep as it is; text.size() if none.
std::size_t firstToEscape(std::string_view text) noexcept {
  const auto plain = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  };
  return static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), plain) - text.begin());
}

}  // namespace

// True means that LogText would return text as it is. False does not prove the opposite: any
// non-ASCII byte gives false, though LogText keeps most valid characters.
bool LogTextUnchanged(std::string_view text, std::size_t limit) noexcept {
  return text.size() <= limit && firstToEscape(text) == text.size();
}

std::string LogText(std::string_view text, std::size_t limit) {
  // Plain ASCII before the first byte that needs a look is kept as it is, in one piece.
  const std::size_t plain = std::min(firstToEscape(text), limit);
  std::string out(text.substr(0, plain));
  // If limit ended the prefix, plain is below text.size() and the loop goes on to add the cut
  // mark.
  if (plain == text.size()) return out;
  out.reserve(std::min(text.size(), limit));
  char escape[8];
  auto hex = [&](const char* format, unsigned value) {
    const int n = std::snprintf(escape, sizeof escape, format, value);
    return std::string_view(escape, static_cast<std::size_t>(n));
  };
  for (std::size_t at = plain; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::string_view piece = text.substr(at, 1);
    std::size_t len = 1;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      piece = hex("\\x%02x", c);
    } else if (c >= 0x80) {
      const Decoded d = decodeAt(text, at);
      if (d.len == 0) {
        piece = hex("\\x%02x", c);
      } else {
        len = d.len;
        piece = text.substr(at, len);
        // C1 controls and the Unicode line and paragraph separators are valid UTF-8 but are
        // escaped all the same.
        if ((d.cp >= 0x80 && d.cp <= 0x9f) || d.cp == 0x2028 || d.cp == 0x2029)
          piece = hex("\\u%04x", static_cast<unsigned>(d.cp));
      }
    }
    // Pieces go in whole or not at all, so no escape or character is split. The mark counts input
    // bytes and comes on top of limit: "abc" and two line feeds with limit 4 give "abc...(cut 2
    // bytes)".
    if (out.size() + piece.size() > limit) {
      out += "...(cut " + std::to_string(text.size() - at) + " bytes)";
      break;
    }
    out += piece;
    at += len;
  }
  return out;
}

// Accepts only whole groups of four, so padding is required and line breaks are refused. Empty
// input gives an empty string, not nullopt.
std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t quantum = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = base64Value(s[i + k]);
      if (v < 0) return std::nullopt;  // also "=" anywhere but the final padding
      quantum = quantum << 6 | static_cast<std::uint32_t>(v);
    }
    // Moves the bits to where a full group has them: "TQ==" gives 19 and 16, so 1232, and shifted
    // by 12 that is 0x4D0000, whose top byte is "M".
    quantum <<= 6 * pad;
    out.push_back(static_cast<char>(quantum >> 16));
    if (pad < 2) out.push_back(static_cast<char>(quantum >> 8));
    if (pad < 1) out.push_back(static_cast<char>(quantum));
  }
  return out;
}

}  // namespace larchmoor
