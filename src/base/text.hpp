#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larchmoor {

// s without leading and trailing white space, white space being what Unicode calls so: the
// ASCII tab, LF, VT, FF, CR and space, NEL, NO-BREAK SPACE and the other White_Space
// characters. Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s) noexcept;

// c, or its small letter when c is an ASCII capital.
constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with its ASCII capitals made small and every other byte kept: for words that are ASCII by
// definition (modes, schemes), which no other letter may stand in for.
std::string AsciiLower(std::string_view s);

// s with every character replaced by its Unicode simple lower-case mapping. An all-ASCII s
// only has its capitals changed; otherwise a byte that is not part of valid UTF-8 becomes
// U+FFFD, so that the result is always valid UTF-8.
std::string ToLower(std::string_view s);

// The line at the front of text, up to its first LF (which is not part of it), and text moved
// past that LF; all of text when it has none. A CR before the LF stays in the line.
std::string_view TakeLine(std::string_view& text) noexcept;

// Whether name is domain or a name under it: equal, or ending in "." and domain. Compares
// bytes as they are; callers lower-case both sides first.
bool NameUnder(std::string_view name, std::string_view domain) noexcept;

// The most LogText keeps of one line: about a screen of a terminal, and far more than a host
// name (at most 255 bytes) and an error text need.
inline constexpr std::size_t kLogTextLimit = 1024;

// text as a log line may carry it when a peer wrote part of it, so that no client or server can
// start a line of its own or send a terminal escape: CR, LF and tab as \r, \n, \t; the other
// C0 bytes, DEL and each byte that is not part of valid UTF-8 as \xHH; the C1 controls and the
// separators U+2028 and U+2029, which some readers end lines at, as \uHHHH (lower-case hex).
// Of the result at most limit bytes are kept, never cutting an escape or a character, followed
// by "...(cut N bytes)", N being the bytes of text left out. Text without such characters and
// within the limit comes back unchanged; a backslash is kept as it is.
std::string LogText(std::string_view text, std::size_t limit = kLogTextLimit);

// Whether LogText would give text back unchanged: no byte needs escaping and it fits the
// limit. Lets a caller that already holds the line pass it on without a copy.
bool LogTextUnchanged(std::string_view text, std::size_t limit = kLogTextLimit) noexcept;

// s in standard-alphabet Base64 with "=" padding (RFC 4648).
std::string EncodeBase64(std::string_view s);

// Standard-alphabet Base64 with "=" padding (RFC 4648), strictly: none on any other character,
// a length that is not a multiple of four, or misplaced padding. Bits left over in the last
// group are ignored.
std::optional<std::string> DecodeBase64(std::string_view s);

}  // namespace larchmoor
