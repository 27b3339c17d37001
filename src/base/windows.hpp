#pragma once
// Text conversions that every Windows-only source needs; this header exists on Windows only.
#ifdef _WIN32

#include <string>
#include <string_view>

namespace larchmoor {

// UTF-8 as the UTF-16 that Windows' wide functions take. Invalid UTF-8 becomes U+FFFD, which
// names a file that is not there rather than another one, and shows as a mark on a console.
std::wstring Wide(std::string_view utf8);

// UTF-16 from Windows as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// One argument quoted so that the system's command-line parser splits it back unchanged.
std::wstring QuoteArg(const std::wstring& arg);

}  // namespace larchmoor

#endif
