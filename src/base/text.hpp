#pragma once

#include <string>
#include <string_view>

namespace larchmoor {

// s without leading and trailing white space, white space being what Unicode calls so: the
// ASCII tab, LF, VT, FF, CR and space, NEL, NO-BREAK SPACE and the other White_Space
// characters. Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s) noexcept;

// s with every character replaced by its Unicode simple lower-case mapping. An all-ASCII s
// only has its capitals changed; otherwise a byte that is not part of valid UTF-8 becomes
// U+FFFD, so that the result is always valid UTF-8.
std::string ToLower(std::string_view s);

}  // namespace larchmoor
