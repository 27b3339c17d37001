/*
 * Converts between UTF-8 and UTF-16, putting U+FFFD in place of whatever cannot be decoded.
 * ToUTF16 steps through its input with decodeAt and splits code points above U+FFFF into surrogate
 * pairs; FromUTF16 joins such pairs and hands each code point to appendUTF8. An embedded NUL is
 * the one input refused, and only on the way to UTF-16.
 */
#include <string>
#include <string_view>

#include "sysproxy/platform.hpp"

namespace larchmoor::sysproxy {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point of the valid UTF-8 sequence at s[i] and its length, or length 0 when the
// byte there starts none (overlong forms, surrogates and values above U+10FFFF included).
// An invalid sequence costs only its first byte.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  // Going through unsigned char matters where char is signed: 0xE2 would otherwise widen to
  // 0xFFFFFFE2 and miss the range tests below.
  auto byte = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested first, so a sequence cut off by the end of the input counts as invalid and
  // nothing is read past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const char32_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {((b0 & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 0};
    if (b0 == 0xE0 && byte(1) < 0xA0) return {0, 0};
    if (b0 == 0xED && byte(1) >= 0xA0) return {0, 0};
    return {((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    if (b0 == 0xF0 && byte(1) < 0x90) return {0, 0};
    if (b0 == 0xF4 && byte(1) >= 0x90) return {0, 0};
    return {
        ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
        4};
  }
  return {0, 0};
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<std::u16string> ToUTF16(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  std::u16string out;
  // Enough for any input: a valid sequence of one to three bytes yields one unit, four bytes yield
  // two, and an invalid byte yields one.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto [c, n] = decodeAt(utf8, i);
    if (n == 0) {
      c = kReplacement;
      n = 1;
    }
    i += n;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F600 leaves 0xF600 here: the upper bits, 0x3D, give 0xD83D and the low ten, 0x200, give
      // 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUTF8(out, c);
  }
  return out;
}

}  // namespace larchmoor::sysproxy
